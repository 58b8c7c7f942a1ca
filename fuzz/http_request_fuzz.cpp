// Any bytes a client could send the service's server: fed to the request
// reader in pieces (as they arrive on a socket), then, when a head was read,
// its multipart body (if any) to the form reader. Nothing may crash, a head
// may never hold more fields than allowed, and a file part must lie inside
// the body it came from.
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kelvo/core/http/multipart.h"
#include "kelvo/core/http/request_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kelvo::core::http::RequestParser;
  if (size == 0) return 0;
  // The first byte picks the size of the pieces.
  const size_t piece = 1 + data[0] % 64;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  RequestParser parser(4096, 20);
  parser.body_limit(1u << 20);
  boost::beast::error_code ec;
  std::string pending;
  while (!input.empty() && !ec && !parser.is_done()) {
    pending.append(input.substr(0, piece));
    input.remove_prefix(std::min(piece, input.size()));
    const size_t used = parser.put(boost::asio::buffer(pending), ec);
    if (ec == boost::beast::http::error::need_more) ec = {};
    pending.erase(0, used);
  }
  if (!parser.is_header_done()) return 0;
  if (parser.head.fields.size() > 20) std::abort();
  const std::string_view content_type = parser.head.field("Content-Type");
  if (kelvo::core::http::is_multipart_form(content_type)) {
    const auto file = kelvo::core::http::first_file_part(content_type, parser.body);
    if (file.part && file.part->content.size() > parser.body.size()) std::abort();
    if (!file.part && file.error.empty()) std::abort();
  }
  return 0;
}
