#pragma once
// The one-line JSON writer used for everything the system writes for the model
// or a log line. Output is byte for byte what Python's json.dumps gives with
// its default settings: ", " between items, ": " after keys, member order kept,
// every character outside printable ASCII as \uXXXX (surrogate pairs beyond the
// basic plane), fractions in the shortest form that reads back the same.
// No value makes it fail: invalid UTF-8 inside a string is written as U+FFFD,
// and any depth is written (iteratively); only running out of memory throws.
#include <string>

#include "kelvo/core/text/json.h"

namespace kelvo::core::text {

std::string to_json_text(const Json& value);

// Python's repr() of a float: shortest round-trip digits, fixed notation for
// decimal exponents -4..15 (whole numbers keep ".0"), else "1.5e+16".
// NaN and the infinities give "NaN", "Infinity", "-Infinity" (as json.dumps).
std::string float_repr(double value);

}  // namespace kelvo::core::text
