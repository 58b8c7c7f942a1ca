#include "kelvo/bridge/owner_ids.h"

#include <algorithm>

#include "kelvo/core/text/unicode.h"

namespace kelvo::bridge {
namespace {

bool all_ascii_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The other form of a number whose country writes its mobile ids with an
// extra digit `marker` at `at` (after the country code, or after Brazil's
// area code): `short_size` digits without it, one more with it.
std::string other_form(std::string_view master, std::string_view country, std::size_t at, char marker,
                       std::size_t short_size) {
  if (!master.starts_with(country)) return "";
  if (master.size() == short_size) return std::string(master.substr(0, at)) + marker + std::string(master.substr(at));
  if (master.size() == short_size + 1 && master[at] == marker) {
    return std::string(master.substr(0, at)) + std::string(master.substr(at + 1));
  }
  return "";
}

}  // namespace

std::string master_digits(std::string_view master_number) { return core::text::keep_digits(master_number); }

std::vector<std::string> owner_ids(std::string_view master) {
  if (master.empty()) return {};
  std::vector<std::string> ids{std::string(master)};
  if (!all_ascii_digits(master)) return ids;
  // Written with the international prefix 00 instead of "+": WhatsApp's id has neither.
  const std::string_view international = master.size() > 2 && master.starts_with("00") ? master.substr(2) : master;
  if (international != master) ids.emplace_back(international);
  for (std::string other : {other_form(international, "55", 4, '9', 12),    // Brazil: 55 + 2-digit area + 8 digits
                            other_form(international, "52", 2, '1', 12),    // Mexico: 52 + 10 digits
                            other_form(international, "54", 2, '9', 12)}) {  // Argentina: 54 + 10 digits
    if (!other.empty()) ids.push_back(std::move(other));
  }
  return ids;
}

bool is_owner_id(std::string_view id, std::string_view master) {
  if (id.empty()) return false;
  const auto ids = owner_ids(master);
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace kelvo::bridge
