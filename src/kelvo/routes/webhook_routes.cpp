#include "kelvo/routes/webhook_routes.h"

#include <fmt/format.h>
#include <unistd.h>

#include <optional>
#include <utility>

#include "kelvo/core/http/multipart.h"
#include "kelvo/core/interpreter/conversation.h"
#include "kelvo/core/logging/log.h"
#include "kelvo/core/prompts/messages.h"
#include "kelvo/core/text/json_reader.h"
#include "kelvo/core/text/unicode.h"
#include "kelvo/routes/endpoints.h"
#include "kelvo/routes/webhook_answers.h"
#include "kelvo/routes/voice_file.h"

namespace kelvo::routes {
namespace {

namespace logging = core::logging;
namespace prompts = core::prompts;
namespace text = core::text;

constexpr size_t LOGGED_TEXT_CODE_POINTS = 30;
constexpr size_t LOGGED_TRANSCRIPT_CODE_POINTS = 40;

// "sender" or "message": absent and null read as "".
std::string member_text(const Json& body, const char* name) {
  const auto found = body.find(name);
  if (found == body.end() || found->is_null()) return {};
  if (!found->is_string()) throw std::runtime_error(fmt::format("\"{}\" must be a text, got {}", name, found->type_name()));
  return found->get<std::string>();
}

// A member a bridge may leave out ("id", "quoted", "edits"): a non-empty
// text, else nothing (a bridge of another make may send what it likes).
std::optional<std::string> optional_text(const Json& body, const char* name) {
  const auto found = body.find(name);
  if (found == body.end() || !found->is_string() || found->get_ref<const std::string&>().empty()) return std::nullopt;
  return found->get<std::string>();
}

bool matches_owner(std::string_view sender_number, std::string_view clean_master) {
  if (clean_master.empty()) return false;
  return sender_number == clean_master || sender_number.ends_with(clean_master) || clean_master.ends_with(sender_number);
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
    service::InboxMessage message{sender_number, message_text, optional_text(body, "id"), std::nullopt};
    // A slash command enters as it stands, so a quoting or edited one is still the command.
    const bool command = core::interpreter::is_slash_command(message_text);
    if (const auto quoted = optional_text(body, "quoted"); quoted && !command) {
      logging::info(fmt::format("It replies to an earlier message ({} characters quoted)", text::code_point_count(*quoted)));
      message.text = prompts::quoted_frame(text::first_code_points(*quoted, MAX_QUOTED_CODE_POINTS), message_text);
    }
    if (const auto edits = optional_text(body, "edits")) {
      logging::info("It edits message " + logging::quoted(*edits, logging::QUOTED_SENDER));
      message.edit = service::EditOf{*edits, message.text};
      if (!command) message.text = prompts::edited_frame(message.text);
    }
    logging::success("Verified Boss message. Handing off to AI...");
    hand_off(context, std::move(message), std::move(respond));
  } catch (const std::exception& e) {
    logging::error(std::string("Error processing Go bridge webhook: ") + e.what());
    respond(answer(200, failed(e.what())));
  }
}

std::optional<WebhookAnswer> check_media_sender(const RouteContext& context, const std::string& sender_number) {
  if (sender_number.empty()) return answer(200, ignored("Missing X-Sender header"));
  return refuse_stranger(context, sender_number);
}

void answer_audio_message(const RouteContext& context, const std::string& sender_number,
                          const std::optional<std::string>& bridge_id,
                          const std::function<std::optional<std::string>()>& read_audio, Respond respond) {
  if (auto refused = check_media_sender(context, sender_number)) return respond(*refused);
  try {
    const std::optional<std::string> audio_bytes = read_audio();
    if (!audio_bytes) return respond(unread_body(MAX_BODY_BYTES));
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
      return respond(busy());
    }
    if (!transcribed_text.ok() || transcribed_text->empty()) {
      logging::warning("Whisper transcription returned empty string or failed.");
      tell_owner(context, sender_number, prompts::VOICE_NOT_UNDERSTOOD_MESSAGE);  // the owner hears of it too
      return respond(answer(200, ignored("Transcription failed")));
    }
    logging::info("Successfully transcribed: '" +
                  text::first_code_points(logging::masked(*transcribed_text), LOGGED_TRANSCRIPT_CODE_POINTS) + "...'");
    logging::success("Verified Boss voice message. Handing off to AI...");
    hand_off(context, {sender_number, *transcribed_text, bridge_id, std::nullopt}, std::move(respond));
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
  const core::http::ServerAnswer too_large = on_the_wire(unread_body(MAX_BODY_BYTES));
  const core::http::ServerAnswer refused_busy = on_the_wire(busy());
  // The caller is checked first everywhere: a refused one has nothing read.
  const auto check_caller = [context](const RequestHead& head) {
    return core::local::check_local_caller(head, context->local_trust, context->logs->callers);
  };
  // The media webhooks check the sender on the head too.
  const auto check_caller_and_sender = [context, check_caller](const RequestHead& head)
      -> std::optional<core::http::ServerAnswer> {
    if (auto refused = check_caller(head)) return refused;
    if (auto refused = check_media_sender(*context, std::string(head.field("X-Sender")))) return on_the_wire(*refused);
    return std::nullopt;
  };
  // A picture or a document: read, described or turned into text, off the I/O threads.
  using MediaAnswer = void (*)(const RouteContext&, const PostedMedium&, const std::function<std::optional<std::string>()>&,
                               Respond);
  const auto medium = [context, check_caller_and_sender, refused_busy](std::string_view path, std::size_t limit,
                                                                      MediaAnswer answer_medium) {
    return core::http::Route{
        "POST", std::string(path), limit, check_caller_and_sender,
        [context, answer_medium](ServerRequest request, core::http::Reply reply) {
          answer_medium(
              *context, posted_medium(request.head),
              [&request]() -> std::optional<std::string> { return std::move(request.body); }, replying(std::move(reply)));
        },
        Dispatch::Blocking, on_the_wire(unread_body(limit)), refused_busy};
  };
  return {
      {"GET", std::string(INTERNAL_CONFIG), MAX_BODY_BYTES, check_caller,
       core::http::answer_at_once([context](const ServerRequest&) {
         return on_the_wire(answer(200, internal_config(context->read_settings())));
       }),
       Dispatch::Inline, too_large, refused_busy},
      {"GET", std::string(INTERNAL_STATUS), MAX_BODY_BYTES, check_caller,
       core::http::answer_at_once(
           [context](const ServerRequest&) { return on_the_wire(answer(200, internal_status(*context))); }),
       Dispatch::Inline, too_large, refused_busy},
      {"POST", std::string(TEXT_WEBHOOK), MAX_BODY_BYTES, check_caller,
       // Answered from the inbox's thread once the message is durable.
       [context](const ServerRequest& request, core::http::Reply reply) {
         answer_text_message(*context, request.body, replying(std::move(reply)));
       },
       Dispatch::Inline, too_large, refused_busy},
      {"POST", std::string(VOICE_WEBHOOK), MAX_BODY_BYTES, check_caller_and_sender,
       // The transcription may take minutes: off the I/O threads.
       [context](ServerRequest request, core::http::Reply reply) {
         const std::string sender(request.head.field("X-Sender"));
         const std::string bridge_id(request.head.field("X-Message-Id"));
         answer_audio_message(
             *context, sender, bridge_id.empty() ? std::nullopt : std::optional(bridge_id),
             [&request]() -> std::optional<std::string> { return audio_of(request); }, replying(std::move(reply)));
       },
       Dispatch::Blocking, too_large, refused_busy},
      medium(IMAGE_WEBHOOK, MAX_IMAGE_BODY_BYTES, answer_image_message),
      medium(DOCUMENT_WEBHOOK, MAX_DOCUMENT_BODY_BYTES, answer_document_message),
  };
}

}  // namespace kelvo::routes
