#include "kelvo/routes/webhook_routes.h"

#include <fmt/format.h>
#include <unistd.h>

#include <optional>
#include <utility>

#include "kelvo/core/http/multipart.h"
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

Json with_status(const char* status) { return Json{{"status", status}}; }
Json ignored(const char* reason) { return Json{{"status", "ignored"}, {"reason", reason}}; }
Json failed(const std::string& message) { return Json{{"status", "error"}, {"message", message}}; }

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
void hand_off(const RouteContext& context, const std::string& number, const std::string& message,
              const std::optional<std::string>& bridge_id, Respond respond) {
  context.hand_off(number, message, bridge_id,
                   [logs = context.logs, number, respond = std::move(respond)](const Status& stored) {
                     if (stored.ok()) return respond(answer(200, with_status("received")));
                     const std::string from = logging::quoted(number, logging::QUOTED_SENDER);
                     if (stored.code() == Code::Busy) {
                       logs->busy.log(logging::Level::Warning,
                                      "Conversation queue is full; the message from " + from + " was refused (busy)");
                       return respond(answer(503, with_status("busy")));
                     }
                     logging::error("The message from " + from + " cannot be stored, so it was refused: " +
                                    stored.message());
                     respond(answer(503, failed("the message cannot be stored: " + stored.message())));
                   });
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

core::http::ServerAnswer on_the_wire(const WebhookAnswer& result) {
  return {result.http_status, result.body.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

// A webhook's answer, whenever it comes, as the server's reply.
Respond replying(core::http::Reply reply) {
  return [reply = std::make_shared<core::http::Reply>(std::move(reply))](const WebhookAnswer& answered) {
    (*reply)(on_the_wire(answered));
  };
}


// The audio as posted: the body, or the first file part of a form.
std::string audio_of(core::http::ServerRequest& request) {
  const std::string_view content_type = request.head.field("Content-Type");
  if (!core::http::is_multipart_form(content_type)) return std::move(request.body);
  core::http::FilePartResult file = core::http::first_file_part(content_type, request.body);
  if (!file.part) throw std::runtime_error(file.error);
  return std::move(file.part->content);
}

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

bool is_boss(std::string_view sender_number, std::string_view master_number_raw) {
  return matches_owner(sender_number, text::keep_digits(master_number_raw));
}

void answer_text_message(const RouteContext& context, std::string_view raw_body, Respond respond) {
  try {
    const Json body = text::read_json(raw_body);
    if (!body.is_object()) throw std::runtime_error(fmt::format("the body must be a JSON object, got {}", body.type_name()));
    const std::string sender_number = member_text(body, "sender");
    const std::string message_text = member_text(body, "message");
    if (sender_number.empty() || message_text.empty()) return respond(answer(200, ignored("Missing sender or message")));
    if (auto refused = refuse_stranger(context, sender_number)) return respond(*refused);
    logging::info("Processing text message from " + logging::quoted(sender_number, logging::QUOTED_SENDER) + ": '" +
                  text::first_code_points(logging::masked(message_text), LOGGED_TEXT_CODE_POINTS) + "...'");
    logging::success("Verified Boss message. Handing off to AI...");
    hand_off(context, sender_number, message_text, bridge_id_of(body), std::move(respond));
  } catch (const std::exception& e) {
    logging::error(std::string("Error processing Go bridge webhook: ") + e.what());
    respond(answer(200, failed(e.what())));
  }
}

std::optional<WebhookAnswer> check_audio_sender(const RouteContext& context, const std::string& sender_number) {
  if (sender_number.empty()) return answer(200, ignored("Missing X-Sender header"));
  return refuse_stranger(context, sender_number);
}

void answer_audio_message(const RouteContext& context, const std::string& sender_number,
                          const std::optional<std::string>& bridge_id,
                          const std::function<std::optional<std::string>()>& read_audio, Respond respond) {
  if (auto refused = check_audio_sender(context, sender_number)) return respond(*refused);
  try {
    const std::optional<std::string> audio_bytes = read_audio();
    if (!audio_bytes) return respond(unread_body());
    if (audio_bytes->empty()) return respond(answer(200, ignored("Empty audio body")));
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
      return respond(answer(503, with_status("busy")));
    }
    if (!transcribed_text.ok() || transcribed_text->empty()) {
      logging::warning("Whisper transcription returned empty string or failed.");
      if (context.voice_not_understood) context.voice_not_understood(sender_number);  // the owner hears of it too
      return respond(answer(200, ignored("Transcription failed")));
    }
    logging::info("Successfully transcribed: '" +
                  text::first_code_points(logging::masked(*transcribed_text), LOGGED_TRANSCRIPT_CODE_POINTS) + "...'");
    logging::success("Verified Boss voice message. Handing off to AI...");
    hand_off(context, sender_number, *transcribed_text, bridge_id, std::move(respond));
  } catch (const std::exception& e) {
    logging::error(std::string("Error processing Go bridge audio webhook: ") + e.what());
    respond(answer(200, failed(e.what())));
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
  if (context.health) health::add_figures(body, context.health());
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
                       pending->get<std::size_t>(), health::figures_in(status)};
}

std::vector<core::http::Route> webhook_routes(RouteContext routes) {
  using core::http::Dispatch;
  using core::http::RequestHead;
  using core::http::ServerRequest;
  const auto context = std::make_shared<const RouteContext>(std::move(routes));
  const core::http::ServerAnswer too_large = on_the_wire(unread_body());
  const core::http::ServerAnswer busy = on_the_wire(answer(503, with_status("busy")));
  // The caller is checked first everywhere: a refused one has nothing read.
  const auto check_caller = [context](const RequestHead& head) {
    return core::local::check_local_caller(head, context->local_trust, context->logs->callers);
  };
  return {
      {"GET", std::string(INTERNAL_CONFIG), MAX_BODY_BYTES, check_caller,
       core::http::answer_at_once([context](const ServerRequest&) {
         return on_the_wire(answer(200, internal_config(context->read_settings())));
       }),
       Dispatch::Inline, too_large, busy},
      {"GET", std::string(INTERNAL_STATUS), MAX_BODY_BYTES, check_caller,
       core::http::answer_at_once(
           [context](const ServerRequest&) { return on_the_wire(answer(200, internal_status(*context))); }),
       Dispatch::Inline, too_large, busy},
      {"POST", std::string(TEXT_WEBHOOK), MAX_BODY_BYTES, check_caller,
       // Answered from the inbox's thread once the message is durable.
       [context](const ServerRequest& request, core::http::Reply reply) {
         answer_text_message(*context, request.body, replying(std::move(reply)));
       },
       Dispatch::Inline, too_large, busy},
      {"POST", std::string(VOICE_WEBHOOK), MAX_BODY_BYTES,
       [context, check_caller](const RequestHead& head) -> std::optional<core::http::ServerAnswer> {
         if (auto refused = check_caller(head)) return refused;
         if (auto refused = check_audio_sender(*context, std::string(head.field("X-Sender")))) return on_the_wire(*refused);
         return std::nullopt;
       },
       // The transcription may take minutes: off the I/O threads.
       [context](ServerRequest request, core::http::Reply reply) {
         const std::string sender(request.head.field("X-Sender"));
         const std::string bridge_id(request.head.field("X-Message-Id"));
         answer_audio_message(
             *context, sender, bridge_id.empty() ? std::nullopt : std::optional(bridge_id),
             [&request]() -> std::optional<std::string> { return audio_of(request); }, replying(std::move(reply)));
       },
       Dispatch::Blocking, too_large, busy},
  };
}

}  // namespace kelvo::routes
