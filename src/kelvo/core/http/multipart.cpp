/*
 * Walks a multipart body from one delimiter to the next until a form-data part with a filename
 * turns up, and copies that part out. first_file_part takes the boundary from the Content-Type
 * through parameter, hands each part's header block to read_headers, and passes the disposition
 * found there back through parameter. Nothing is kept between calls; a body that cannot be used
 * gives a result with only an error text.
 */
#include "kelvo/core/http/multipart.h"

#include <cctype>
#include <utility>
#include <vector>

#include "kelvo/core/http/header_words.h"

namespace kelvo::core::http {
namespace {

constexpr std::string_view CRLF = "\r\n";

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast matters: std::tolower is undefined for a negative char, which a byte above 127 can
  // be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The parameters after the first ";" of a header value (a Content-Type or a
// Content-Disposition), names in lower case, quoted values unquoted.
std::vector<std::pair<std::string, std::string>> parameters(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> found;
  size_t at = value.find(';');
  while (at != std::string_view::npos && at < value.size()) {
    ++at;
    const size_t equals = value.find('=', at);
    // A trailing ";" ends the list here, as no "=" follows it.
    if (equals == std::string_view::npos) break;
    std::string name = lower(without_blanks(value.substr(at, equals - at)));
    size_t i = equals + 1;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    std::string text;
    if (i < value.size() && value[i] == '"') {
      // Inside quotes a ";" is plain text and a backslash gives the character after it: "a\"b;c"
      // reads as a"b;c.
      for (++i; i < value.size() && value[i] != '"'; ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        text += value[i];
      }
      // i is on the closing quote, or at the end if there is none, so a ";" within the quotes
      // cannot start a parameter.
      at = value.find(';', i);
    } else {
      const size_t end = value.find(';', i);
      text = std::string(without_blanks(value.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i)));
      at = end;
    }
    found.emplace_back(std::move(name), std::move(text));
  }
  return found;
}

// Keys are compared exactly, so `name` must be given in lower case. The first of repeated
// parameters wins.
std::optional<std::string> parameter(std::string_view value, std::string_view name) {
  for (auto& [key, text] : parameters(value)) {
    if (key == name) return text;
  }
  return std::nullopt;
}

struct PartHeaders {
  std::string disposition;
  std::string content_type;
};

// Of a repeated header the last one wins; a line without a colon is skipped.
PartHeaders read_headers(std::string_view block) {
  PartHeaders headers;
  while (!block.empty()) {
    const size_t end = block.find(CRLF);
    const std::string_view line = block.substr(0, end);
    // The block comes without its closing line break, so the last line finds no CRLF and empties
    // it.
    block = end == std::string_view::npos ? std::string_view() : block.substr(end + CRLF.size());
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = lower(without_blanks(line.substr(0, colon)));
    const std::string_view value = without_blanks(line.substr(colon + 1));
    if (name == "content-disposition") headers.disposition = value;
    if (name == "content-type") headers.content_type = value;
  }
  return headers;
}

FilePartResult none(std::string why) { return {std::nullopt, std::move(why)}; }

}  // namespace

bool is_multipart_form(std::string_view content_type) {
  return same_token(first_word(content_type), "multipart/form-data");
}

FilePartResult first_file_part(std::string_view content_type, std::string_view body) {
  const std::optional<std::string> boundary = parameter(content_type, "boundary");
  if (!boundary || boundary->empty() || boundary->size() > 70) {
    return none("the multipart/form-data Content-Type has no usable boundary");
  }
  const std::string delimiter = "--" + *boundary;
  // The first delimiter opens the body or follows a preamble's line break.
  size_t at = body.starts_with(delimiter) ? 0 : body.find(std::string(CRLF) + delimiter);
  if (at == std::string_view::npos) return none("the multipart/form-data body holds no part");
  if (at != 0) at += CRLF.size();
  // The line break before a delimiter belongs to the delimiter, so it stays out of the content.
  const std::string next_delimiter = std::string(CRLF) + delimiter;
  while (true) {
    at += delimiter.size();
    if (body.substr(at, 2) == "--") return none("the multipart/form-data body holds no file part");
    at = body.find(CRLF, at);  // the rest of the delimiter line is padding
    if (at == std::string_view::npos) break;
    at += CRLF.size();
    // A part without headers has its blank line right at `at`; searching on would take a blank
    // line inside the content for the end of the headers.
    const size_t headers_end = body.substr(at, 2) == CRLF ? at : body.find("\r\n\r\n", at);
    if (headers_end == std::string_view::npos) break;
    const PartHeaders headers = read_headers(body.substr(at, headers_end - at));
    // In "--b", CRLF, CRLF, "hi", `at` and headers_end are both 5, so the content starts at 7.
    const size_t content_start = headers_end + (headers_end == at ? 2 : 4);
    const size_t content_end = body.find(next_delimiter, content_start);
    // Content with no delimiter after it was cut short, and is refused rather than returned as a
    // smaller file.
    if (content_end == std::string_view::npos) break;
    const std::optional<std::string> filename = parameter(headers.disposition, "filename");
    // An empty filename still counts as a file part.
    if (same_token(first_word(headers.disposition), "form-data") && filename) {
      return {FilePart{parameter(headers.disposition, "name").value_or(""), *filename, headers.content_type,
                       std::string(body.substr(content_start, content_end - content_start))},
              {}};
    }
    at = content_end + CRLF.size();
  }
  return none("the multipart/form-data body ends before its closing boundary");
}

}  // namespace kelvo::core::http
