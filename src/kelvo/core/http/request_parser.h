#pragma once
// Reads one request into a RequestHead and its body (Boost.Beast's parser
// underneath; only the server's own files include this). On top of Beast's
// own checks it refuses, as errors of the head: more than MAX_HEADER_LINES
// fields, a second Content-Length or one that is not plain digits, and a
// Transfer-Encoding that is not "chunked" alone. The room the body's bytes
// need (its memory: it doubles as it grows, up to the declared length or
// the limit) is offered to `take_body` before it is taken: when it
// declines, reading stops with the error no_buffer_space.
#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "kelvo/core/http/header_words.h"
#include "kelvo/core/http/server.h"

namespace kelvo::core::http {

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser(std::size_t max_header_bytes, std::size_t max_header_lines);

  RequestHead head;
  std::string body;
  // Set with the error bad_transfer_encoding when a coding other than
  // chunked comes before it (501 rather than 400).
  bool unsupported_coding = false;
  std::function<bool(std::uint64_t)> take_body;
  // The largest body read (beyond: the error body_limit).
  void limit_body(std::uint64_t max_bytes);

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;
  using field = boost::beast::http::field;
  using verb = boost::beast::http::verb;

  void on_request_impl(verb, string_view method, string_view target, int version, error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(field name, string_view name_string, string_view value, error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& content_length, error_code& ec) override;
  std::size_t on_body_impl(string_view data, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view data, error_code& ec) override;
  void on_finish_impl(error_code&) override {}
  std::size_t keep(string_view data, error_code& ec);

  std::size_t max_header_lines_;
  std::uint64_t max_body_bytes_ = UINT64_MAX;
  bool has_content_length_ = false;
  std::string transfer_encoding_;
  bool has_transfer_encoding_ = false;
};

}  // namespace kelvo::core::http
