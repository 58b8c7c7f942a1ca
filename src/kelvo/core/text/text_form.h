#pragma once
// The text form of a value, as it is written into messages and log lines:
// text unchanged, integers in decimal, null "None", true "True", false "False",
// fractions as Python's str() ("1.0", "1e+16", "nan", "inf"), and lists and maps
// in the familiar bracketed form ['a', 1] and {'k': 'v'} (Python's repr of them).
#include <string>

#include "kelvo/core/text/json.h"

namespace kelvo::core::text {

std::string to_text(const Json& value);

// Null, false, zero, or an empty text, list or map: a value that says "none"
// where a model leaves something unset.
bool is_blank(const Json& value);

// Python's repr() of a text: single quotes unless only double quotes avoid
// escaping, unprintable characters as \xNN, \uNNNN or \UNNNNNNNN.
std::string quoted_text(std::string_view utf8);

}  // namespace kelvo::core::text
