/*
 * Builds the server's answers: one function makes a JSON error answer, the other turns any answer,
 * a handler's or the server's own, into the bytes to send.
 */
#include "kelvo/core/http/server_answers.h"

#include <fmt/format.h>

#include "kelvo/core/text/json.h"

namespace kelvo::core::http {
namespace {

std::string_view reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Content Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "";
  }
}

}  // namespace

ServerAnswer detail_answer(int status, std::string_view detail) {
  // With `replace`, bytes in `detail` that are not valid UTF-8 become U+FFFD; the default handler
  // would throw.
  return {status, Json{{"detail", detail}}.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

std::string wire_form(const ServerAnswer& answer, bool close) {
  std::string out;
  out.reserve(160 + answer.body.size());
  // The length is in bytes, so the client knows where the body ends on a kept-alive connection. A
  // status without a phrase still leaves the space before it, as HTTP/1.1 requires.
  fmt::format_to(std::back_inserter(out), "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n", answer.status,
                 reason(answer.status), answer.content_type, answer.body.size());
  for (const Field& field : answer.fields)
    fmt::format_to(std::back_inserter(out), "{}: {}\r\n", field.name, field.value);
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  out += answer.body;
  return out;
}

}  // namespace kelvo::core::http
