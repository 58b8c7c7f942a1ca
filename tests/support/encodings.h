#pragma once
// The encoding the fakes read: base64 (a picture in a data URL).
#include <string>
#include <string_view>

namespace kelvo::testing {

// The bytes of a base64 text (with or without padding); "" for a text that is not base64.
std::string decode_base64(std::string_view text);

}  // namespace kelvo::testing
