/*
 * Turns one spool entry into one HTTP request, and its answer into a verdict. post_text puts
 * everything into a JSON body, while post_media gives the body to the bytes and moves the rest
 * into headers, which is why it checks those values first. Both end in post, which bounds the
 * answer and maps errors and status codes to an Outcome. No state is kept between calls; acting on
 * a Retry is up to the caller.
 */
#include "kelvo/bridge/cloud/kelvo_client.h"

#include <fmt/format.h>

#include <algorithm>

#include "kelvo/core/text/json.h"
#include "kelvo/core/text/json_reader.h"
#include "kelvo/core/text/percent_encoding.h"
#include "kelvo/core/text/unicode.h"
#include "kelvo/routes/endpoints.h"
#include "kelvo/routes/service_status.h"

namespace kelvo::bridge::cloud {

namespace http = core::http;

namespace {

// Control bytes include CR and LF, which would end the header line early. The cast matters where
// char is signed: UTF-8 bytes above 0x7F would be negative and count as below 0x20.
bool fits_a_header(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

}  // namespace

KelvoClient::KelvoClient(const http::HttpClient& http, std::filesystem::path socket)
    : http_(http), socket_(std::move(socket)) {}

// The body only enriches the reason; the status alone decides. A 503 with {"status": "busy"} gives
// Retry and "HTTP 503 (busy)", a 404 with an unreadable body gives Rejected and "HTTP 404".
PostVerdict KelvoClient::post(http::Request request) const {
  request.max_answer_bytes = MAX_KELVO_ANSWER_BYTES;
  const auto result = http_.post(request);
  if (!result.ok()) {
    // Kelvo did answer, only at too great a length; treating this like no answer would post the
    // same entry again.
    if (result.code() == Code::LimitReached) return {Outcome::Delivered, "an answer too long to read"};
    return {Outcome::Retry, "cannot reach Kelvo: " + result.status().message()};
  }
  const long status = result->status;
  if (status >= 200 && status < 300) return {Outcome::Delivered, fmt::format("HTTP {}", status)};
  const auto answer = core::text::try_read_json(result->body);
  std::string reason = fmt::format("HTTP {}", status);
  if (answer && answer->is_object() && answer->contains("status") && (*answer)["status"].is_string()) {
    reason += " (" + core::text::excerpt((*answer)["status"].get<std::string>(), 40) + ")";
  }
  if (retry_may_help(status)) return {Outcome::Retry, reason};
  return {Outcome::Rejected, reason};
}

PostVerdict KelvoClient::post_text(const SpoolEntry& entry) const {
  http::Request request = routes::service_request(socket_, routes::TEXT_WEBHOOK);
  Json body{{"sender", entry.sender}, {"message", entry.message}, {"id", entry.id}};
  if (!entry.quoted.empty()) body["quoted"] = entry.quoted;
  if (!entry.edits.empty()) body["edits"] = entry.edits;
  // With the default handler dump throws on invalid UTF-8; replace writes U+FFFD instead.
  request.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  request.timeout = TEXT_POST_TIMEOUT;
  return post(std::move(request));
}

PostVerdict KelvoClient::post_media(const SpoolEntry& entry, std::string bytes) const {
  // Just the values written as they are need this check; file name and caption are percent-encoded
  // below. Rejected, not Retry, since the same entry would fail the same way each time.
  if (!fits_a_header(entry.sender) || !fits_a_header(entry.id) || !fits_a_header(entry.mimetype) ||
      !fits_a_header(entry.left_out)) {
    return {Outcome::Rejected, "its sender, id, type or reason left out cannot be sent in a header"};
  }
  // Any kind other than image or document takes the voice route, and likewise the audio fallback
  // type below.
  const std::string_view path = entry.kind == "image"      ? IMAGE_WEBHOOK
                                : entry.kind == "document" ? DOCUMENT_WEBHOOK
                                                           : routes::VOICE_WEBHOOK;
  const std::string_view fallback = entry.kind == "image"      ? "image/jpeg"
                                    : entry.kind == "document" ? "application/octet-stream"
                                                               : "audio/ogg";
  http::Request request = routes::service_request(socket_, path);
  request.body = std::move(bytes);
  request.content_type = entry.mimetype.empty() ? std::string(fallback) : entry.mimetype;
  request.headers = {"X-Sender: " + entry.sender, "X-Message-Id: " + entry.id};
  if (!entry.file_name.empty()) request.headers.push_back("X-File-Name: " + core::text::percent_encoded(entry.file_name));
  if (!entry.caption.empty()) request.headers.push_back("X-Caption: " + core::text::percent_encoded(entry.caption));
  if (!entry.left_out.empty()) {
    request.headers.push_back("X-Left-Out: " + entry.left_out);
    if (entry.size) request.headers.push_back(fmt::format("X-Size: {}", *entry.size));
  }
  request.timeout = MEDIA_POST_TIMEOUT;
  return post(std::move(request));
}

}  // namespace kelvo::bridge::cloud
