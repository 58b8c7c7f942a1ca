#pragma once
// Webhook posts shaped as WhatsApp's Cloud API sends them, the settings of
// a test bridge, a POST to one of its sides, and a fake Graph API on loopback that answers sends and
// media requests and records what it was asked.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kelvo/bridge/cloud/cloud_settings.h"
#include "kelvo/bridge/cloud/signature.h"
#include "kelvo/core/http/http_client.h"
#include "kelvo/core/text/json.h"
#include "support/fake_http_server.h"

namespace kelvo::bridge::cloud::fixtures {

inline constexpr const char* PHONE_NUMBER_ID = "106540352242922";
inline constexpr const char* OWNER = "15550001111";
inline constexpr const char* MASTER_NUMBER = "+1 555 000 1111";  // OWNER as the owner writes it
inline constexpr const char* ACCESS_TOKEN = "EAAGtestaccesstoken0000000000000000secretTOKEN";
inline constexpr const char* APP_SECRET = "0123456789abcdef0123456789abcdefAPPSECRET";
inline constexpr const char* VERIFY_TOKEN = "verify-me-please-0001";

inline CloudSettings settings(const std::string& graph_base_url, const std::string& template_name = "") {
  CloudSettings cloud;
  cloud.WHATSAPP_PHONE_NUMBER_ID = PHONE_NUMBER_ID;
  cloud.WHATSAPP_ACCESS_TOKEN = ACCESS_TOKEN;
  cloud.WHATSAPP_APP_SECRET = APP_SECRET;
  cloud.WHATSAPP_VERIFY_TOKEN = VERIFY_TOKEN;
  cloud.WHATSAPP_GRAPH_BASE_URL = graph_base_url;
  cloud.WHATSAPP_TEMPLATE_NAME = template_name;
  return cloud;
}

// One change of field "messages" holding `value` (its metadata added).
inline Json event_with(Json value, const std::string& phone_number_id = PHONE_NUMBER_ID) {
  value["messaging_product"] = "whatsapp";
  value["metadata"] = {{"display_phone_number", "15550009999"}, {"phone_number_id", phone_number_id}};
  return Json{{"object", "whatsapp_business_account"},
              {"entry", Json::array({{{"id", "102290129340398"},
                                      {"changes", Json::array({{{"value", std::move(value)}, {"field", "messages"}}})}}})}};
}

inline Json message(const std::string& id, const std::string& type, Json part, std::optional<std::int64_t> sent_at,
                    const std::string& from = OWNER) {
  Json message{{"from", from}, {"id", id}, {"type", type}};
  if (sent_at) message["timestamp"] = std::to_string(*sent_at);
  message[type] = std::move(part);
  return message;
}

inline Json text_message(const std::string& id, const std::string& body, std::optional<std::int64_t> sent_at = std::nullopt,
                         const std::string& from = OWNER) {
  return message(id, "text", {{"body", body}}, sent_at, from);
}

inline Json audio_message(const std::string& id, const std::string& media_id,
                          std::optional<std::int64_t> sent_at = std::nullopt, const std::string& from = OWNER) {
  return message(id, "audio", {{"id", media_id}, {"mime_type", "audio/ogg; codecs=opus"}, {"voice", true}}, sent_at, from);
}

// A picture as Meta delivers it: {"caption"?, "mime_type", "sha256", "id"}.
inline Json image_message(const std::string& id, const std::string& media_id, const std::string& mime_type,
                          const std::string& sha256, std::optional<std::string> caption = std::nullopt) {
  Json part{{"mime_type", mime_type}, {"sha256", sha256}, {"id", media_id}};
  if (caption) part["caption"] = *caption;
  return message(id, "image", std::move(part), 1'800'000'000);
}

inline Json sticker_message(const std::string& id, const std::string& media_id) {
  return message(id, "sticker", {{"mime_type", "image/webp"}, {"sha256", "c3RpY2tlcg=="}, {"id", media_id}, {"animated", false}},
                 1'800'000'000);
}

// A document as Meta delivers it: {"caption"?, "filename", "mime_type", "sha256", "id"}.
inline Json document_message(const std::string& id, const std::string& media_id, const std::string& mime_type,
                             const std::string& filename, const std::string& sha256,
                             std::optional<std::string> caption = std::nullopt) {
  Json part{{"filename", filename}, {"mime_type", mime_type}, {"sha256", sha256}, {"id", media_id}};
  if (caption) part["caption"] = *caption;
  return message(id, "document", std::move(part), 1'800'000'000);
}

// A text that replies to message `quoted_id`: Meta gives its id only.
inline Json reply_message(const std::string& id, const std::string& body, const std::string& quoted_id) {
  Json reply = text_message(id, body, 1'800'000'000);
  reply["context"] = {{"from", "15550009999"}, {"id", quoted_id}};
  return reply;
}

inline Json messages_event(Json messages) {
  return event_with(Json{{"contacts", Json::array({{{"profile", {{"name", "Boss"}}}, {"wa_id", OWNER}}})},
                         {"messages", std::move(messages)}});
}

inline Json statuses_event() {
  return event_with(Json{{"statuses", Json::array({{{"id", "wamid.SENT1"}, {"status", "delivered"}, {"timestamp", "1700000000"},
                                                    {"recipient_id", OWNER}},
                                                   {{"id", "wamid.SENT2"},
                                                    {"status", "failed"},
                                                    {"recipient_id", OWNER},
                                                    {"errors", Json::array({{{"code", 131047},
                                                                             {"title", "Re-engagement message"}}})}}})}});
}

// A POST to one of the bridge's sides on loopback; it closes its
// connection, so that a stop need not wait for a kept one.
inline Result<core::http::Response> post(const core::http::HttpClient& client, int port, const std::string& path,
                                         const std::string& body, std::vector<std::string> headers = {}) {
  core::http::Request request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + path;
  request.body = body;
  request.headers = std::move(headers);
  request.headers.push_back("Connection: close");
  return client.post(request);
}

// The same on a Unix-domain socket (Kelvo's side on the home's run/bridge.sock).
inline Result<core::http::Response> post_on_socket(const core::http::HttpClient& client,
                                                   const std::filesystem::path& socket, const std::string& path,
                                                   const std::string& body, std::vector<std::string> headers = {}) {
  core::http::Request request;
  request.url = "http://localhost" + path;
  request.unix_socket = socket.string();
  request.body = body;
  request.headers = std::move(headers);
  request.headers.push_back("Connection: close");
  return client.post(request);
}

inline std::int64_t seconds(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

// The Graph API on loopback: sends answer with a message id, media ids
// "media-N" describe a download at /download/N holding `audio`.
class FakeGraph {
 public:
  explicit FakeGraph(std::string audio = "OggS-voice-bytes") : audio_(std::move(audio)) {
    server.on("POST", messages_path(), [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(R"({"messaging_product":"whatsapp","contacts":[{"input":"x","wa_id":"x"}],"messages":[{"id":"wamid.OUT)" +
                               std::to_string(++sent_) + R"("}]})",
                           "application/json");
    });
    server.on("GET", "/v23.0/media-1", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(Json{{"url", server.base_url() + "/download/1"}, {"mime_type", "audio/ogg"},
                                {"file_size", audio_.size()}, {"id", "media-1"}, {"messaging_product", "whatsapp"}}
                               .dump(),
                           "application/json");
    });
    server.reply("GET", "/download/1", 200, audio_, "audio/ogg");
  }

  static std::string messages_path() { return std::string("/v23.0/") + PHONE_NUMBER_ID + "/messages"; }
  // The bodies posted to the messages path, in order.
  std::vector<Json> posted() const {
    std::vector<Json> bodies;
    for (const auto& request : server.requests()) {
      if (request.path == messages_path()) bodies.push_back(Json::parse(request.body));
    }
    return bodies;
  }
  std::string base_url() const { return server.base_url(); }

  // Medium `media_id` as the Graph API describes it (the size it states
  // and the digest it gives, when given) and serves it at /download/<media_id>.
  void serve_medium(const std::string& media_id, const std::string& bytes, const std::string& mime_type,
                    std::optional<std::uint64_t> stated_size, std::optional<std::string> sha256 = std::nullopt) {
    Json info{{"url", server.base_url() + "/download/" + media_id}, {"mime_type", mime_type}, {"id", media_id},
              {"messaging_product", "whatsapp"}};
    if (stated_size) info["file_size"] = *stated_size;
    if (sha256) info["sha256"] = *sha256;
    server.reply("GET", "/v23.0/" + media_id, 200, info.dump());
    server.reply("GET", "/download/" + media_id, 200, bytes, mime_type);
  }
  // The paths fetched (descriptions and downloads), in order.
  std::vector<std::string> fetched() const {
    std::vector<std::string> paths;
    for (const auto& request : server.requests()) {
      if (request.method == "GET") paths.push_back(request.path);
    }
    return paths;
  }

  testing::FakeHttpServer server;

 private:
  std::string audio_;
  std::atomic<int> sent_{0};
};

}  // namespace kelvo::bridge::cloud::fixtures
