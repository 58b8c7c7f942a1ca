#pragma once
// Reads the first file part out of a multipart/form-data body (RFC 7578),
// as curl -F, browsers, Node's FormData and Python's requests send a file:
// the first part whose Content-Disposition names a filename. Never throws.
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::core::http {

// True when the Content-Type's media type is multipart/form-data (any case).
bool is_multipart_form(std::string_view content_type);

struct FilePart {
  std::string name;  // the form field's name
  std::string filename;
  std::string content_type;  // "" when the part has none
  std::string content;
};

struct FilePartResult {
  std::optional<FilePart> part;
  std::string error;  // why there is none: no boundary, a malformed body, no file part
};

// `content_type` is the request's (with its boundary parameter).
FilePartResult first_file_part(std::string_view content_type, std::string_view body);

}  // namespace kelvo::core::http
