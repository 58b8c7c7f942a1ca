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

// One voice note on disk: a new ".ogg" file, mode 0600, removed when this
// goes away (a file already gone is no failure).
class VoiceFile {
 public:
  VoiceFile(const std::filesystem::path& dir, const std::string& bytes) {
    std::string pattern = (dir / "kelvo-voice-XXXXXX.ogg").string();
    core::files::UniqueFd file(::mkstemps(pattern.data(), 4));
    if (!file.valid()) {
      throw std::runtime_error(fmt::format("cannot create a temporary file in {}: {}", dir.string(), std::strerror(errno)));
    }
    path_ = pattern;
    std::optional<int> error = core::files::write_all(file.get(), bytes);
    if (!error && ::close(file.release()) != 0) error = errno;
    if (error) {
      remove();
      throw std::runtime_error(fmt::format("cannot write {}: {}", pattern, std::strerror(*error)));
    }
  }
  ~VoiceFile() { remove(); }
  VoiceFile(const VoiceFile&) = delete;
  VoiceFile& operator=(const VoiceFile&) = delete;

  const std::string& path() const { return path_; }

 private:
  void remove() noexcept {
    if (path_.empty()) return;
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
      logging::error("Failed to delete temp file " + path_ + ": " + std::strerror(errno));
    }
    path_.clear();
  }

  std::string path_;
};

WebhookAnswer answer(int http_status, Json body) { return {http_status, std::move(body)}; }

WebhookAnswer hand_off(const RouteContext& context, const std::string& number, const std::string& message) {
  if (context.hand_off(number, message)) return answer(200, with_status("received"));
  context.logs->busy.log(logging::Level::Warning, "Conversation queue is full; the message from " +
                                                      logging::quoted(number, logging::QUOTED_SENDER) +
                                                      " was refused (busy)");
  return answer(503, with_status("busy"));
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
    return hand_off(context, sender_number, message_text);
  } catch (const std::exception& e) {
    logging::error(std::string("Error processing Go bridge webhook: ") + e.what());
    return answer(200, failed(e.what()));
  }
}

WebhookAnswer answer_audio_message(const RouteContext& context, const std::string& sender_number,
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
    if (!transcribed_text.ok() || transcribed_text->empty()) {
      logging::warning("Whisper transcription returned empty string or failed.");
      return answer(200, ignored("Transcription failed"));
    }
    logging::info("Successfully transcribed: '" +
                  text::first_code_points(logging::masked(*transcribed_text), LOGGED_TRANSCRIPT_CODE_POINTS) + "...'");
    logging::success("Verified Boss voice message. Handing off to AI...");
    return hand_off(context, sender_number, *transcribed_text);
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

Json internal_status(const RouteContext& context) {
  Json body = Json::object();
  body["owner_digits"] = text::keep_digits(context.master_number);
  body["pid"] = static_cast<long>(::getpid());
  body["kelvo_home"] = context.kelvo_home.string();
  body["runs_pending"] = context.runs_pending ? context.runs_pending() : 0;
  return body;
}

std::optional<ServiceStatus> read_internal_status(std::string_view body) {
  const Json status = text::try_read_json(body).value_or(Json());
  if (!status.is_object()) return std::nullopt;
  const auto owner = status.find("owner_digits");
  const auto pid = status.find("pid");
  const auto home = status.find("kelvo_home");
  const auto pending = status.find("runs_pending");
  if (owner == status.end() || !owner->is_string() || pid == status.end() || !pid->is_number_integer() ||
      home == status.end() || !home->is_string() || pending == status.end() || !pending->is_number_unsigned()) {
    return std::nullopt;
  }
  return ServiceStatus{owner->get<std::string>(), pid->get<long>(), home->get<std::string>(),
                       pending->get<std::size_t>()};
}

void register_routes(httplib::Server& server, RouteContext routes) {
  const auto context = std::make_shared<const RouteContext>(std::move(routes));
  // The peer check comes first everywhere: a refused caller has nothing read.
  server.Get(std::string(INTERNAL_CONFIG), [context](const httplib::Request& request, httplib::Response& response) {
    if (!is_loopback_peer(request.remote_addr)) return forbid(response);
    respond(response, 200, internal_config(context->read_settings()));
  });
  server.Get(std::string(INTERNAL_STATUS), [context](const httplib::Request& request, httplib::Response& response) {
    if (!is_loopback_peer(request.remote_addr)) return forbid(response);
    respond(response, 200, internal_status(*context));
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
    respond(response, answer_audio_message(*context, request.get_header_value("X-Sender"),
                                           [&reader] { return read_body(reader); }));
  });
}

}  // namespace kelvo::routes
