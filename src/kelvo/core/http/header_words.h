#pragma once
// The words of HTTP header values as both the server and the client read
// them: blanks (space, tab) around a value are not part of it, and tokens
// (field names, codings, media types) compare without regard to ASCII case.
#include <string_view>

namespace kelvo::core::http {

// `text` without the spaces and tabs at either end.
std::string_view without_blanks(std::string_view text);

// Field names and tokens as HTTP compares them: ASCII letters in any case.
bool same_token(std::string_view a, std::string_view b);

// The first word of a value with parameters: "multipart/form-data" of
// "Multipart/Form-Data; boundary=x" (as written; compare with same_token).
std::string_view first_word(std::string_view value);

}  // namespace kelvo::core::http
