/*
 * Talks to the WhatsApp Cloud API: sends texts and templates, shows the typing sign and downloads
 * media. Each call builds a request, passes it through exchange(), which adds the access token,
 * and has failure() turn the outcome into a Status. The code of that Status matters as much as its
 * text: it tells the caller whether another try can help, whether a medium was too large or
 * whether its bytes were damaged. A download takes two requests, one for the medium's description
 * and one for the bytes at the address found there.
 */
#include "kelvo/bridge/cloud/graph_client.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>

#include "kelvo/bridge/cloud/kelvo_client.h"
#include "kelvo/bridge/cloud/signature.h"
#include "kelvo/bridge/cloud/webhook_payload.h"
#include "kelvo/core/text/hex.h"
#include "kelvo/core/text/json_reader.h"
#include "kelvo/core/text/secrets.h"

namespace kelvo::bridge::cloud {
namespace {

namespace http = core::http;

constexpr std::string_view PARTY = "the WhatsApp Cloud API";

// Message text with invalid UTF-8 is sent with replacement characters; the default handler would
// throw.
std::string json_text(const Json& body) { return body.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Whether `bytes` have the digest `given`, which the provider writes in hex
// or in base64; a digest in neither form is not held against them.
bool matches_digest(std::string_view bytes, std::string given) {
  if (given.empty()) return true;
  const auto digest = sha256(bytes);
  // If no digest can be computed, the bytes count as not matching.
  if (!digest) return false;
  // A SHA-256 digest has 32 bytes, so its hex form has 64 characters. Upper-case hex is lowered
  // before the comparison.
  if (given.size() == 2 * digest->size()) {
    for (char& c : given) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return given == core::text::to_hex(digest->data(), digest->size());
  }
  // 32 bytes make 44 base64 characters, and EVP_EncodeBlock adds a terminating zero, hence 45.
  // Case matters in base64, so nothing is lowered here.
  std::array<unsigned char, 45> base64{};
  if (given.size() == 44 && EVP_EncodeBlock(base64.data(), digest->data(), static_cast<int>(digest->size())) == 44) {
    return given == std::string_view(reinterpret_cast<const char*>(base64.data()), 44);
  }
  return true;
}

// The shift divides by 1048576 and rounds down: 16777216 bytes are shown as 16 MiB.
std::string larger_than(std::size_t max_bytes) { return fmt::format("the medium is larger than {} MiB", max_bytes >> 20); }

}  // namespace

GraphClient::GraphClient(const http::HttpClient& http, const CloudSettings& settings) : http_(http), settings_(settings) {}

std::string GraphClient::api_url() const {
  return http::join_url(settings_.WHATSAPP_GRAPH_BASE_URL, settings_.WHATSAPP_GRAPH_VERSION);
}

// Success is status 200 alone; any other status is a failure. `max_bytes` is given only for a
// medium's download and is 0 otherwise.
Status GraphClient::failure(const Result<http::Response>& result, std::size_t max_bytes) const {
  if (result.ok() && result->status == 200) return {};
  if (result.code() == Code::LimitReached) {
    // Outside a download, an answer that is too long says nothing about the medium's size, so it
    // must not come back as LimitReached, which Delivery takes as a medium over its bound.
    if (max_bytes == 0) return Status::invalid_input("the provider's answer is longer than any it gives");
    return Status::limit_reached(larger_than(max_bytes));
  }
  // Unavailable, or Cancelled as it came.
  const Status why = http::exchange_failure(result, PARTY, settings_.secrets());
  // A failure without an answer, or with a status worth another try, keeps its code. The rest
  // become invalid input, which Delivery does not retry.
  if (!result.ok() || retry_may_help(result->status)) return why;
  return Status::invalid_input(why.message());
}

// Takes the request by value, as the token's header is added to it here; callers do not set it
// themselves.
Result<http::Response> GraphClient::exchange(http::Request request, bool post) const {
  request.headers.push_back("Authorization: Bearer " + settings_.WHATSAPP_ACCESS_TOKEN);
  return post ? http_.post(request) : http_.get(request);
}

Result<std::string> GraphClient::post_message(const Json& body) const {
  http::Request request;
  request.url = http::join_url(api_url(), settings_.WHATSAPP_PHONE_NUMBER_ID + "/messages");
  request.body = json_text(body);
  request.timeout = SEND_TIMEOUT;
  request.connect_timeout = SEND_TIMEOUT;
  const auto result = exchange(std::move(request), true);
  if (Status failed = failure(result); !failed.ok()) return failed;
  // {"messaging_product": "whatsapp", "contacts": [...], "messages": [{"id": "wamid...."}]}
  const Json answer = core::text::try_read_json(result->body).value_or(Json());
  // The id is looked for step by step, since the answer may have any shape. If it is not found,
  // the result is an empty string and not an error: the provider has accepted the message, and an
  // error could lead a caller to send it twice.
  if (answer.is_object()) {
    const auto messages = answer.find("messages");
    if (messages != answer.end() && messages->is_array() && !messages->empty() && messages->front().is_object()) {
      const auto id = messages->front().find("id");
      if (id != messages->front().end() && id->is_string()) return id->get<std::string>();
    }
  }
  return std::string();
}

Result<std::string> GraphClient::send_text(std::string_view to, std::string_view text) const {
  return post_message(Json{{"messaging_product", "whatsapp"},
                           {"to", to},
                           {"type", "text"},
                           {"text", {{"body", text}}}});
}

// The whole text fills one body parameter, so the template must have exactly one variable in its
// body. The template's name is not checked here, so the caller must know that one is set.
Result<std::string> GraphClient::send_template(std::string_view to, std::string_view text) const {
  const Json parameter = {{"type", "text"}, {"text", text}};
  return post_message(Json{{"messaging_product", "whatsapp"},
                           {"to", to},
                           {"type", "template"},
                           {"template",
                            {{"name", settings_.WHATSAPP_TEMPLATE_NAME},
                             {"language", {{"code", settings_.WHATSAPP_TEMPLATE_LANGUAGE}}},
                             {"components", Json::array({{{"type", "body"}, {"parameters", Json::array({parameter})}}})}}}});
}

// The same request marks the message as read. Only the status of the answer counts; its body is
// not looked at.
Status GraphClient::show_typing(std::string_view message_id) const {
  http::Request request;
  request.url = http::join_url(api_url(), settings_.WHATSAPP_PHONE_NUMBER_ID + "/messages");
  request.body = json_text(Json{{"messaging_product", "whatsapp"},
                                {"status", "read"},
                                {"message_id", message_id},
                                {"typing_indicator", {{"type", "text"}}}});
  request.timeout = TYPING_TIMEOUT;
  request.connect_timeout = TYPING_TIMEOUT;
  return failure(exchange(std::move(request), true));
}

Result<std::string> GraphClient::fetch_medium(std::string_view media_id, std::size_t max_bytes, std::string_view sha256,
                                              std::optional<std::uint64_t>* stated_size) const {
  // The id becomes part of the URL, so it is checked before any request is made.
  if (!is_usable_media_id(media_id)) return Status::invalid_input("the medium's id cannot be used in a request");
  http::Request about;
  about.url = http::join_url(api_url(), media_id);
  about.timeout = SEND_TIMEOUT;
  // The description is a small JSON object; one over 65536 bytes ends as invalid input through
  // failure().
  about.max_answer_bytes = 64 * 1024;
  const auto described = exchange(std::move(about), false);
  if (Status failed = failure(described); !failed.ok()) return failed;
  // {"url", "mime_type", "sha256", "file_size", "id", "messaging_product"}
  const Json info = core::text::try_read_json(described->body).value_or(Json());
  // An answer that is not JSON gives a null value here. It has no members, so `url` equals end()
  // and the next line returns before using it.
  const auto url = info.is_object() ? info.find("url") : info.end();
  if (url == info.end() || !url->is_string()) return Status::invalid_input("the provider gave no address for the medium");
  const std::string address = url->get<std::string>();
  if (!address.starts_with("https://") && !address.starts_with("http://")) {
    return Status::invalid_input("the provider gave an address for the medium that is not http(s)");
  }
  if (const auto size = info.find("file_size"); size != info.end() && size->is_number_unsigned()) {
    // Set before the size is compared, so the caller gets the number together with the refusal. A
    // negative size or one given as text is ignored.
    if (stated_size != nullptr) *stated_size = size->get<std::uint64_t>();
    if (size->get<std::uint64_t>() > max_bytes) return Status::limit_reached(larger_than(max_bytes));
  }

  http::Request download;
  download.url = address;
  download.timeout = MEDIA_TIMEOUT;
  // Still needed after the check above, because the stated size may be absent or too small.
  download.max_answer_bytes = max_bytes;
  auto bytes = exchange(std::move(download), false);
  // Passing the bound keeps LimitReached as it is, so Delivery can tell a large medium from a
  // failed download.
  if (Status failed = failure(bytes, max_bytes); !failed.ok()) return failed;
  const auto given = info.find("sha256");
  // Both the caller's digest and the one in the description must match where they are given.
  // Inside this method `sha256` is the parameter and hides the function of that name, which
  // matches_digest() calls.
  if (!matches_digest(bytes->body, std::string(sha256)) ||
      (given != info.end() && given->is_string() && !matches_digest(bytes->body, given->get<std::string>()))) {
    // Corrupt has a meaning of its own for Delivery, which downloads again a limited number of
    // times.
    return Status::corrupt("the medium's bytes do not match its sha256");
  }
  // The body is a member of the result, not a local variable, so without the move it would be
  // copied.
  return std::move(bytes->body);
}

}  // namespace kelvo::bridge::cloud
