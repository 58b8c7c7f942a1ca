#pragma once
// Percent-encoding: text a bridge carries in a header (JavaScript's
// encodeURIComponent: every byte outside the unreserved set as "%XX"), and
// the values of a query string.
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::core::text {

// `text` as encodeURIComponent writes it: its bytes, every one but
// A-Z a-z 0-9 - _ . ! ~ * ' ( ) as "%XX" (upper-case hexadecimal).
std::string percent_encoded(std::string_view text);

// Each "%XX" as the byte XX, every other character as it is ("+" too: this
// is not a form). Nothing when a "%" is not followed by two hexadecimal
// digits. The bytes are not checked to be UTF-8.
std::optional<std::string> percent_decoded(std::string_view encoded);

// A query string's name or value: as percent_decoded, with "+" as a blank.
std::optional<std::string> form_decoded(std::string_view encoded);

}  // namespace kelvo::core::text
