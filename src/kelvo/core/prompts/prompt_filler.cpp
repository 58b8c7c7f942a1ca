/*
 * Turns a template into finished prompt text in two replacement passes: the first puts in the
 * persona block, the second fills in the identity's values and the local date and time.
 * PromptFiller holds only references and a zone name. On each call it takes the current identity
 * and moment and hands them to fill_prompt, which gets everything that varies as arguments.
 * Identity values enter in the last pass only, so braces inside them are never expanded.
 */
#include "kelvo/core/prompts/prompt_filler.h"

#include <date/tz.h>

#include <utility>

#include "kelvo/core/prompts/messages.h"
#include "kelvo/core/prompts/templates.h"
#include "kelvo/core/text/text_form.h"
#include "kelvo/core/time/zones.h"

namespace kelvo::core::prompts {
namespace {

// The fallback is for an absent key only: a key that is present, even one holding null, gives
// whatever to_text makes of it.
std::string core_value(const Json& identity, const char* key, const char* missing) {
  return identity.contains(key) ? text::to_text(identity[key]) : missing;
}

std::string extra_identity(const Json& identity) {
  std::string joined;
  for (const auto& [key, value] : identity.items()) {
    if (identity::is_core_key(key)) continue;
    // Each pair adds at least ": ", so an empty string here means that no pair has been written
    // yet. Custom keys city and pet give "city: Lahore, pet: cat".
    if (!joined.empty()) joined += ", ";
    joined += key + ": " + text::to_text(value);
  }
  return joined.empty() ? "none" : joined;
}

// Both strings come from one instant, so the date and the time cannot fall on different sides of
// midnight.
std::pair<std::string, std::string> date_and_time(time::TimePoint now, const std::string& timezone) {
  const date::time_zone* zone = time::zone_or_utc(timezone);
  // Without the floor to whole seconds, %S would also print the clock's fraction of a second.
  const auto local = date::make_zoned(zone, std::chrono::floor<std::chrono::seconds>(now));
  // The name shown is that of the zone used for the conversion, so after a fallback it still
  // matches the time beside it.
  return {date::format("%A, %Y-%m-%d", local), date::format("%H:%M:%S", local) + " (" + zone->name() + ")"};
}

}  // namespace

std::string fill_prompt(std::string_view template_text, const Json& identity, time::TimePoint now,
                        const std::string& timezone) {
  // The persona block goes in first so that its own placeholders are filled too.
  const std::string expanded =
      fill_placeholders(template_text, {{"PERSONA_BLOCK", std::string(PERSONA_BLOCK)}});
  auto [current_date, current_time] = date_and_time(now, timezone);
  // The owner goes through owner_name, not core_value, so prompts and fixed replies share the same
  // "Boss" fallback.
  return fill_placeholders(expanded, {
                                                  {"bot_name", core_value(identity, "bot_name", "Not set")},
                                                  {"owner", owner_name(identity)},
                                                  {"tone", core_value(identity, "tone", "Not set")},
                                                  {"response_type", core_value(identity, "response_type", "Not set")},
                                                  {"current_date", std::move(current_date)},
                                                  {"current_time", std::move(current_time)},
                                                  {"extra_identity", extra_identity(identity)},
                                              });
}

// The zone name is not checked here; each fill looks it up again, and an unknown one falls back
// there.
PromptFiller::PromptFiller(const identity::IdentityStore& identity, std::string zone_name, const time::Clock& clock)
    : identity_(identity), timezone_(std::move(zone_name)), clock_(clock) {}

std::string PromptFiller::format_prompt(std::string_view template_text) const {
  return fill_prompt(template_text, identity_.get_identity(), clock_.now(), timezone_);
}

}  // namespace kelvo::core::prompts
