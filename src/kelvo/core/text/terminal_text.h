#pragma once
// Text from outside (a model's reply, a peer's words, a settings value) as a
// terminal may show it: bytes that are not UTF-8 and control characters
// become U+FFFD, so nothing printed can move the cursor, change colours or
// retitle the window. Never throws (but for memory).
#include <cstddef>
#include <string>
#include <string_view>

namespace kelvo::core::text {

// Line breaks (CR LF as one LF) and tabs kept.
std::string terminal_text(std::string_view text);

// One line: line breaks and tabs as spaces, cut to `code_points` ("..." after a cut).
std::string terminal_line(std::string_view text, std::size_t code_points = 200);

}  // namespace kelvo::core::text
