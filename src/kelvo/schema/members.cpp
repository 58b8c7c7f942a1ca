/*
 * Checks and copies single members of a JSON object for the record readers, throwing SchemaError
 * when one does not fit. The readers differ in how they treat an absent member and null. A lookup
 * in a value that is not an object finds nothing, so callers run require_object first; otherwise a
 * value of the wrong kind would look like an object with its members absent.
 */
#include "kelvo/schema/members.h"

#include <fmt/format.h>

#include "kelvo/core/text/text_form.h"
#include "kelvo/core/text/unicode.h"

namespace kelvo::schema {
namespace {

constexpr size_t SHOWN_CODE_POINTS = 40;

[[noreturn]] void wrong_type(std::string_view record, std::string_view name, std::string_view wanted,
                             const Json& value) {
  throw SchemaError(fmt::format("{}: member \"{}\" must be {}, got {}", record, name, wanted, describe(value)));
}

}  // namespace

std::string describe(const Json& value) {
  // Null, lists and objects give their kind alone, which keeps the error short however large the
  // value is.
  if (value.is_string() || value.is_number() || value.is_boolean()) {
    const std::string shown = core::text::excerpt(core::text::to_text(value), SHOWN_CODE_POINTS);
    return fmt::format("{} {}", value.type_name(), value.is_string() ? core::text::quoted_text(shown) : shown);
  }
  return value.type_name();
}

void require_object(const Json& value, std::string_view record) {
  if (!value.is_object()) throw SchemaError(fmt::format("{}: expected a JSON object, got {}", record, describe(value)));
}

std::optional<std::string> optional_text(const Json& object, std::string_view name, std::string_view record) {
  const auto found = object.find(name);
  if (found == object.end() || found->is_null()) return std::nullopt;
  if (!found->is_string()) wrong_type(record, name, "text or null", *found);
  return found->get<std::string>();
}

std::optional<std::string> text_or_null(const Json& object, std::string_view name, std::string_view record,
                                        const std::string& absent) {
  const auto found = object.find(name);
  // With "" as `absent`, a missing member gives "" while null gives std::nullopt.
  if (found == object.end()) return absent;
  if (found->is_null()) return std::nullopt;
  if (!found->is_string()) wrong_type(record, name, "text or null", *found);
  return found->get<std::string>();
}

std::string required_text(const Json& object, std::string_view name, std::string_view record) {
  const auto found = object.find(name);
  if (found == object.end()) throw SchemaError(fmt::format("{}: member \"{}\" is missing", record, name));
  // Null is present but not text, so it fails here too.
  if (!found->is_string()) wrong_type(record, name, "text", *found);
  return found->get<std::string>();
}

}  // namespace kelvo::schema
