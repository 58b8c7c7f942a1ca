#include "kelvo/routes/webhook_routes.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "kelvo/core/files/file_guard.h"
#include "kelvo/core/files/io.h"
#include "kelvo/core/logging/log.h"
#include "kelvo/core/text/json_reader.h"
#include "kelvo/core/text/unicode.h"
#include "kelvo/routes/endpoints.h"
#include "kelvo/routes/voice_file.h"

namespace kelvo::routes {
namespace {

namespace logging = core::logging;
namespace text = core::text;

constexpr size_t LOGGED_TEXT_CODE_POINTS = 30;
constexpr size_t LOGGED_TRANSCRIPT_CODE_POINTS = 40;

void respond(httplib::Response& response, int status, const Json& body) {
  response.status = status;
  response.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

Json with_status(const char* status) { return Json{{"status", status}}; }
Json ignored(const char* reason) { return Json{{"status", "ignored"}, {"reason", reason}}; }
Json failed(const std::string& message) { return Json{{"status", "error"}, {"message", message}}; }

void forbid(httplib::Response& response) { respond(response, 403, Json{{"detail", "Forbidden"}}); }

// The whole body, or nothing once it grows past MAX_BODY_BYTES (reading
// stops there; the library stops a body whose declared length is over it
// before reading any of it) or the peer stops sending.
std::optional<std::string> read_body(const httplib::ContentReader& reader) {
  std::string body;
  const bool whole = reader([&](const char* data, size_t length) {
    if (body.size() + length > MAX_BODY_BYTES) return false;
    body.append(data, length);
    return true;
  });
  if (!whole) return std::nullopt;
  return body;
}

// "sender" or "message": absent and null read as "".
std::string member_text(const Json& body, const char* name) {
  const auto found = body.find(name);
  if (found == body.end() || found->is_null()) return {};
  if (!found->is_string()) throw std::runtime_error(fmt::format("\"{}\" must be a text, got {}", name, found->type_name()));
  return found->get<std::string>();
}

bool matches_owner(std::string_view sender_number, std::string_view clean_master) {
  if (clean_master.empty()) return false;
  return sender_number == clean_master || sender_number.ends_with(clean_master) || clean_master.ends_with(sender_number);
}

WebhookAnswer answer(int http_status, Json body) { return {http_status, std::move(body)}; }

// "received" once the message is durable. A message that cannot be stored
// is answered 503, so the bridge keeps it and posts it again.
WebhookAnswer hand_off(const RouteContext& context, const std::string& number, const std::string& message,
                       const std::optional<std::string>& bridge_id) {
  const Status stored = context.hand_off(number, message, bridge_id);
  if (stored.ok()) return answer(200, with_status("received"));
  if (stored.code() == Code::Busy) {
    context.logs->busy.log(logging::Level::Warning, "Conversation queue is full; the message from " +
                                                        logging::quoted(number, logging::QUOTED_SENDER) +
                                                        " was refused (busy)");
    return answer(503, with_status("busy"));
  }
  logging::error("The message from " + logging::quoted(number, logging::QUOTED_SENDER) +
                 " cannot be stored, so it was refused: " + stored.message());
  return answer(503, failed("the message cannot be stored: " + stored.message()));
}

// The bridge's own id of the message, when it gives one as text.
std::optional<std::string> bridge_id_of(const Json& body) {
  const auto found = body.find("id");
  if (found == body.end() || !found->is_string() || found->get_ref<const std::string&>().empty()) return std::nullopt;
  return found->get<std::string>();
}

WebhookAnswer unread_body() {
  return answer(413, failed(fmt::format("the body could not be read whole or is larger than {} MiB", MAX_BODY_BYTES >> 20)));
}

void respond(httplib::Response& response, const WebhookAnswer& result) { respond(response, result.http_status, result.body); }

// The owner check of both webhooks: nothing for the owner, else the logged refusal.
std::optional<WebhookAnswer> refuse_stranger(const RouteContext& context, const std::string& sender_number) {
  const std::string clean_master = text::keep_digits(context.master_number);
  if (matches_owner(sender_number, clean_master)) return std::nullopt;
  context.logs->unauthorized.log(logging::Level::Warning, "Unauthorized! Sender " +
                                                              logging::quoted(sender_number, logging::QUOTED_SENDER) +
                                                              " does not match Master " + clean_master);
  return answer(200, with_status("unauthorized"));
}

}  // namespace

bool is_loopback_peer(std::string_view host) { return host == "127.0.0.1" || host == "localhost" || host == "::1"; }

bool is_boss(std::string_view sender_number, std::string_view master_number_raw) {
  return matches_owner(sender_number, text::keep_digits(master_number_raw));
}

WebhookAnswer answer_text_message(const RouteContext& context, std::string_view raw_body) {
  try {
    const Json body = text::read_json(raw_body);
    if (!body.is_object()) throw std::runtime_error(fmt::format("the body must be a JSON object, got {}", body.type_name()));
    const std::string sender_number = member_text(body, "sender");
    const std::string message_text = member_text(body, "message");
    if (sender_number.empty() || message_text.empty()) return answer(200, ignored("Missing sender or message"));
    if (auto refused = refuse_stranger(context, sender_number)) return *refused;
    logging::info("Processing text message from " + logging::quoted(sender_number, logging::QUOTED_SENDER) + ": '" +
                  text::first_code_points(logging::masked(message_text), LOGGED_TEXT_CODE_POINTS) + "...'");
    logging::success("Verified Boss message. Handing off to AI...");
    return hand_off(context, sender_number, message_text, bridge_id_of(body));
  } catch (const std::exception& e) {
    logging::error(std::string("Error processing Go bridge webhook: ") + e.what());
    return answer(200, failed(e.what()));
  }
}

WebhookAnswer answer_audio_message(const RouteContext& context, const std::string& sender_number,
                                   const std::optional<std::string>& bridge_id,
                                   const std::function<std::optional<std::string>()>& read_audio) {
  if (sender_number.empty()) return answer(200, ignored("Missing X-Sender header"));
  if (auto refused = refuse_stranger(context, sender_number)) return *refused;
  try {
    const std::optional<std::string> audio_bytes = read_audio();
    if (!audio_bytes) return unread_body();
    if (audio_bytes->empty()) return answer(200, ignored("Empty audio body"));
    Result<std::string> transcribed_text = Status::internal("not transcribed");
    {
      const VoiceFile tmp_file(context.temp_dir, *audio_bytes);
      logging::info("Transcribing audio from " + logging::quoted(sender_number, logging::QUOTED_SENDER) +
                    " using Groq Whisper...");
      transcribed_text = context.gateway.transcribe_audio(tmp_file.path());
    }  // the file is gone before anything else happens
    if (transcribed_text.code() == Code::Cancelled) {
      // The service is stopping: the bridge keeps the voice note and posts it again.
      logging::warning("The transcription was cut short by the stop; the voice note is refused (busy)");
      return answer(503, with_status("busy"));
    }
    if (!transcribed_text.ok() || transcribed_text->empty()) {
      logging::warning("Whisper transcription returned empty string or failed.");
      // The owner hears of it too, unless the service is stopping and cut it short.
      if (transcribed_text.code() != Code::Cancelled && context.voice_not_understood) {
        context.voice_not_understood(sender_number);
      }
      return answer(200, ignored("Transcription failed"));
    }
    logging::info("Successfully transcribed: '" +
                  text::first_code_points(logging::masked(*transcribed_text), LOGGED_TRANSCRIPT_CODE_POINTS) + "...'");
    logging::success("Verified Boss voice message. Handing off to AI...");
    return hand_off(context, sender_number, *transcribed_text, bridge_id);
  } catch (const std::exception& e) {
    logging::error(std::string("Error processing Go bridge audio webhook: ") + e.what());
    return answer(200, failed(e.what()));
  }
}

Json internal_config(const core::config::Settings& settings) {
  Json body = Json::object();
  body["MASTER_NUMBER"] = settings.MASTER_NUMBER;
  body["GROQ_API_KEYS"] = settings.GROQ_API_KEYS;
  body["TAVILY_API_KEY"] = settings.TAVILY_API_KEY;
  return body;
}

void register_routes(httplib::Server& server, RouteContext routes) {
  const auto context = std::make_shared<const RouteContext>(std::move(routes));
  // The peer check comes first everywhere: a refused caller has nothing read.
  server.Get(std::string(INTERNAL_CONFIG), [context](const httplib::Request& request, httplib::Response& response) {
    if (!is_loopback_peer(request.remote_addr)) return forbid(response);
    respond(response, 200, internal_config(context->read_settings()));
  });
  server.Post(std::string(TEXT_WEBHOOK), [context](const httplib::Request& request, httplib::Response& response,
                                                   const httplib::ContentReader& reader) {
    if (!is_loopback_peer(request.remote_addr)) return forbid(response);
    const std::optional<std::string> body = read_body(reader);
    respond(response, body ? answer_text_message(*context, *body) : unread_body());
  });
  server.Post(std::string(VOICE_WEBHOOK), [context](const httplib::Request& request, httplib::Response& response,
                                                    const httplib::ContentReader& reader) {
    if (!is_loopback_peer(request.remote_addr)) return forbid(response);
    const std::string bridge_id = request.get_header_value("X-Message-Id");
    respond(response, answer_audio_message(*context, request.get_header_value("X-Sender"),
                                           bridge_id.empty() ? std::nullopt : std::optional(bridge_id),
                                           [&reader] { return read_body(reader); }));
  });
}

}  // namespace kelvo::routes
