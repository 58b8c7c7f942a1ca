#include "kelvo/core/http/request_parser.h"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <limits>

namespace kelvo::core::http {
namespace {

namespace beast_http = boost::beast::http;

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

RequestParser::RequestParser(std::size_t max_header_bytes, std::size_t max_header_lines)
    : max_header_lines_(max_header_lines) {
  head.fields.reserve(16);
  header_limit(static_cast<std::uint32_t>(max_header_bytes));
  // The route's maximum is set once the head is known. (Not boost::none:
  // this Beast compares a length with an empty limit as over it.)
  body_limit(std::numeric_limits<std::uint64_t>::max());
}

void RequestParser::on_request_impl(verb, string_view method, string_view target, int version, error_code& ec) {
  if (version != 10 && version != 11) {
    ec = beast_http::error::bad_version;
    return;
  }
  head.method.assign(method.data(), method.size());
  head.target.assign(target.data(), target.size());
  head.path = head.target.substr(0, head.target.find('?'));
}

void RequestParser::on_field_impl(field name, string_view name_string, string_view value, error_code& ec) {
  if (head.fields.size() >= max_header_lines_) {
    ec = beast_http::error::header_limit;
    return;
  }
  if (name == field::content_length) {
    // Beast takes "5, 5" and a repeated equal value; a request with either is ambiguous framing.
    if (has_content_length_ || !all_digits(without_blanks({value.data(), value.size()}))) {
      ec = beast_http::error::bad_content_length;
      return;
    }
    has_content_length_ = true;
  } else if (name == field::transfer_encoding) {
    if (has_transfer_encoding_) {
      ec = beast_http::error::bad_transfer_encoding;
      return;
    }
    has_transfer_encoding_ = true;
    transfer_encoding_.assign(value.data(), value.size());
  }
  head.fields.push_back({std::string(name_string.data(), name_string.size()), std::string(value.data(), value.size())});
}

void RequestParser::on_header_impl(error_code& ec) {
  if (has_transfer_encoding_ && !same_token(without_blanks(transfer_encoding_), "chunked")) {
    // "chunked" last but after another coding: a coding this server does not
    // decode; anything else leaves the body's length unknown.
    unsupported_coding = chunked();
    ec = beast_http::error::bad_transfer_encoding;
    return;
  }
  head.chunked = chunked();
  if (const auto length = content_length()) head.content_length = *length;
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) {}

void RequestParser::limit_body(std::uint64_t max_bytes) {
  max_body_bytes_ = max_bytes;
  body_limit(max_bytes);
}

std::size_t RequestParser::keep(string_view data, error_code& ec) {
  const std::size_t needed = body.size() + data.size();
  if (needed > body.capacity()) {
    // Room doubles, but never beyond what the body can grow to; it is
    // offered before it is taken. (A fresh string: growing one in place
    // would double it whatever it was asked for.)
    const std::uint64_t most = std::min(head.content_length.value_or(max_body_bytes_), max_body_bytes_);
    const std::size_t room = std::max<std::uint64_t>(needed, std::min<std::uint64_t>(2 * body.capacity(), most));
    if (take_body && !take_body(room - body.capacity())) {
      ec = boost::system::errc::make_error_code(boost::system::errc::no_buffer_space);
      return 0;
    }
    std::string grown;
    grown.reserve(room);
    grown.append(body);
    body.swap(grown);
  }
  body.append(data.data(), data.size());
  return data.size();
}

std::size_t RequestParser::on_body_impl(string_view data, error_code& ec) { return keep(data, ec); }

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view data, error_code& ec) { return keep(data, ec); }

}  // namespace kelvo::core::http
