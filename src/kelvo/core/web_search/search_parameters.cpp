/*
 * Builds a new JSON object from the search parameters a model wrote, leaving the input as it was.
 * One pass picks a rule by member name: copy the value, or have a helper convert it. A helper
 * returns nothing for a value it cannot use; that member is then left out with a logged warning,
 * so one bad value does not cost the others.
 */
#include "kelvo/core/web_search/search_parameters.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "kelvo/core/logging/log.h"
#include "kelvo/core/text/unicode.h"

namespace kelvo::core::web_search {
namespace {

// The warning for a dropped max_results spells this number out, so the two change together.
constexpr std::int64_t MAX_RESULTS_LIMIT = 20;
// A member name a model made up is logged only this far.
constexpr std::size_t LOGGED_NAME_CODE_POINTS = 40;

constexpr std::array<std::string_view, 3> TOPICS = {"general", "news", "finance"};
constexpr std::array<std::string_view, 2> DEPTHS = {"basic", "advanced"};
// Documented members passed on as they are.
constexpr std::array<std::string_view, 5> AS_GIVEN = {"query", "time_range", "country", "include_raw_content",
                                                      "include_images"};

void drop(std::string_view name, std::string_view why) {
  logging::warning(fmt::format("Web search parameter \"{}\" dropped: {}", logging::quoted(name, LOGGED_NAME_CODE_POINTS), why));
}

// An integer, or a text of ASCII digits (blanks around them aside).
std::optional<std::int64_t> whole_number(const Json& value) {
  // A JSON float such as 5.0 is neither an integer nor a string here, so it yields nothing.
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (!value.is_string()) return std::nullopt;
  const std::string digits = text::trim(value.get<std::string>());
  // Nine digits at most keep std::stoll within range, so it cannot throw. A sign or a point is
  // refused too: " 7 " gives 7, but "-3" gives nothing.
  if (digits.empty() || digits.size() > 9 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::stoll(digits);
}

// One of `allowed`, in any letter case.
template <std::size_t N>
std::optional<std::string> choice(const Json& value, const std::array<std::string_view, N>& allowed) {
  if (!value.is_string()) return std::nullopt;
  const std::string lowered = text::to_lower(text::trim(value.get<std::string>()));
  // The comparison is exact, so the entries of `allowed` must be lower case; " News " comes back
  // as "news".
  if (std::find(allowed.begin(), allowed.end(), lowered) == allowed.end()) return std::nullopt;
  return lowered;
}

std::optional<Json> domain_list(const Json& value) {
  // A lone text becomes a list of one: "example.com" turns into ["example.com"].
  if (value.is_string()) return Json::array({value});
  if (!value.is_array() ||
      !std::all_of(value.begin(), value.end(), [](const Json& item) { return item.is_string(); })) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

Json checked_search_parameters(const Json& parameters) {
  Json checked = Json::object();
  for (const auto& [name, value] : parameters.items()) {
    // A null counts as not given, so it leaves no warning.
    if (value.is_null() || name == "include_answer") continue;
    if (name == "api_key") {
      drop(name, "the search key is the owner's setting");
    } else if (std::find(AS_GIVEN.begin(), AS_GIVEN.end(), name) != AS_GIVEN.end()) {
      checked[name] = value;
    } else if (name == "max_results") {
      if (const auto count = whole_number(value)) {
        // Out-of-range counts are moved to the nearest bound, not dropped: 50 becomes 20 and the
        // integer -3 becomes 0.
        checked[name] = std::clamp<std::int64_t>(*count, 0, MAX_RESULTS_LIMIT);
      } else {
        drop(name, "it must be a whole number from 0 to 20");
      }
    } else if (name == "days") {
      const auto days = whole_number(value);
      // Unlike max_results, a zero or negative number is dropped here, not raised.
      if (days && *days > 0) {
        checked[name] = *days;
      } else {
        drop(name, "it must be a positive whole number");
      }
    } else if (name == "topic") {
      if (auto topic = choice(value, TOPICS)) {
        checked[name] = *topic;
      } else {
        drop(name, "it must be general, news or finance");
      }
    } else if (name == "search_depth") {
      if (auto depth = choice(value, DEPTHS)) {
        checked[name] = *depth;
      } else {
        drop(name, "it must be basic or advanced");
      }
    } else if (name == "include_domains" || name == "exclude_domains") {
      if (auto domains = domain_list(value)) {
        checked[name] = std::move(*domains);
      } else {
        drop(name, "it must be a list of texts");
      }
    } else {
      drop(name, "Tavily does not document it");
    }
  }
  return checked;
}

}  // namespace kelvo::core::web_search
