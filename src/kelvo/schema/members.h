#pragma once
// Reading the members of a parsed JSON object into record fields. Shared by the
// records of this module; every failure is a SchemaError naming the record.
#include <optional>
#include <string>
#include <string_view>

#include "kelvo/core/text/json.h"
#include "kelvo/schema/schema_error.h"

namespace kelvo::schema {

// Throws unless `value` is an object.
void require_object(const Json& value, std::string_view record);

// A text member: absent or null give nothing; anything but text throws.
std::optional<std::string> optional_text(const Json& object, std::string_view name, std::string_view record);

// Absent gives `absent`; null gives nothing; anything but text throws.
std::optional<std::string> text_or_null(const Json& object, std::string_view name, std::string_view record,
                                        const std::string& absent);

// A text member that must be present and text.
std::string required_text(const Json& object, std::string_view name, std::string_view record);

// A short description of a value for error texts: its kind, and for text and
// numbers the value itself cut to a few dozen characters.
std::string describe(const Json& value);

}  // namespace kelvo::schema
