#pragma once
// The encodings the fakes and the tests read and write: base64 (a picture
// in a data URL) and the percent-encoding a bridge gives a header.
#include <string>
#include <string_view>

namespace kelvo::testing {

// The bytes of a base64 text (with or without padding); "" for a text that is not base64.
std::string decode_base64(std::string_view text);

// As JavaScript's encodeURIComponent writes it: A-Z a-z 0-9 - _ . ! ~ * ' ( ) kept, every other byte "%XX".
std::string encode_uri_component(std::string_view text);

}  // namespace kelvo::testing
