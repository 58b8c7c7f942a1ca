#pragma once
// Text that a bridge percent-encoded to carry it in a header (JavaScript's
// encodeURIComponent: every byte outside the unreserved set as "%XX").
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::core::text {

// Each "%XX" as the byte XX, every other character as it is ("+" too: this
// is not a form). Nothing when a "%" is not followed by two hexadecimal
// digits. The bytes are not checked to be UTF-8.
std::optional<std::string> percent_decoded(std::string_view encoded);

}  // namespace kelvo::core::text
