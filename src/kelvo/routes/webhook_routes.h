#pragma once
// The HTTP surface the messaging bridge and local processes call (`router`):
//   GET  /internal/config         the owner number and the service keys, read
//                                 live from the settings, for loopback callers
//   GET  /internal/status         what the service bound at start (the owner's
//                                 digits, its KELVO_HOME, its PID), how many
//                                 runs are waiting or under way, and the
//                                 channel's health figures; no key in it
//   POST /whatsapp/incoming/text  {"sender", "message"}: one text message
//                                 (and "id": the bridge's own id of it;
//                                 "quoted": the text it replies to; "edits":
//                                 the id of the message it edits)
//   POST /whatsapp/incoming/audio raw audio, header "X-Sender": a voice note
//                                 (and "X-Message-Id")
//   POST /whatsapp/incoming/image raw JPEG, PNG or WebP, "X-Sender",
//                                 "X-Message-Id", "X-Caption": a picture
//   POST /whatsapp/incoming/document raw bytes (none for a type that is not
//                                 read), "X-Sender", "X-Message-Id",
//                                 "X-File-Name", "X-Caption", "Content-Type"
// A picture or a document the bridge left out for its size or type comes
// to its route with an empty body and "X-Left-Out: too-large" (with
// "X-Size", its bytes, when known) or "unsupported-type": the owner is told
// why in a fixed reply, once per X-Message-Id, and the answer is "ignored".
// Every route first checks its caller on the head alone (core/local/
// local_callers.h): over the home's socket anyone passes; on TCP only a
// loopback peer naming this machine in Host, not from a web page, with the
// home's token when it is required; anyone else gets 403 {"detail":
// "Forbidden"} (401 for the token) and nothing of the body is read. The
// media webhooks' check of X-Sender and the owner follows. A webhook answers
// with a JSON status object ("received", "ignored" + "reason",
// "unauthorized", "error" + "message") with HTTP 200, and hands an accepted
// message to the inbox: "received" only once it is durable, without waiting
// for its run. A full inbox is answered 503 {"status": "busy"}, a store that
// failed 503 {"status": "error"}: the bridge keeps both and posts them again
// later. Bodies over a route's limit are refused (413): at once when their
// length says so, else once that much has arrived. A voice note posted as
// multipart/form-data is the form's first file part. No handler lets a
// failure escape.
//
// A voice note, a picture or a PDF becomes text before it is answered, as
// the bridge waits: the transcript; a picture's description by the vision
// model in its frame (core/prompts/messages.h) with the caption; a PDF's
// text in its frame, with what was left out said. Nothing else of a medium
// is kept. One that cannot be turned into text gets a short fixed reply
// naming it, "ignored", and nothing is run; a stop that cuts the model
// short is 503 busy, so the bridge posts it again.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/core/config/settings.h"
#include "kelvo/core/http/server.h"
#include "kelvo/core/llm/llm_gateway.h"
#include "kelvo/core/local/local_callers.h"
#include "kelvo/core/logging/log.h"
#include "kelvo/core/media/media_reader.h"
#include "kelvo/core/media/pdf_text.h"
#include "kelvo/core/media/picture.h"
#include "kelvo/core/text/json.h"
#include "kelvo/health/health_figures.h"
#include "kelvo/service/inbox_message.h"

namespace kelvo::routes {

inline constexpr std::size_t MAX_BODY_BYTES = 32u << 20;
// The media webhooks take at most what the readers do (core/media/).
inline constexpr std::size_t MAX_IMAGE_BODY_BYTES = core::media::MAX_PICTURE_BYTES;
inline constexpr std::size_t MAX_DOCUMENT_BODY_BYTES = core::media::MAX_PDF_BYTES;
// What a quoted text, a caption, a picture's description and a file name
// may hold; longer ones are cut (each goes with every later request while
// it is in the history).
inline constexpr std::size_t MAX_QUOTED_CODE_POINTS = 4096;
inline constexpr std::size_t MAX_CAPTION_CODE_POINTS = 4096;
inline constexpr std::size_t MAX_DESCRIPTION_CODE_POINTS = 4096;
inline constexpr std::size_t MAX_FILE_NAME_CODE_POINTS = 255;

// The owner check: with `clean_master` the digits of `master_number_raw`, the
// sender (compared exactly as received) is the owner when clean_master is
// not empty and the sender equals it, ends with it, or is its ending.
bool is_boss(std::string_view sender_number, std::string_view master_number_raw);

// The warnings that a flood repeats, let through a few a second.
struct RouteLogs {
  core::logging::Throttle unauthorized{"warnings about unauthorized senders"};
  core::logging::Throttle busy{"warnings about a full queue"};
  core::local::Throttles callers;
};

struct RouteContext {
  std::string master_number;  // MASTER_NUMBER as read at start
  const core::llm::LlmGateway& gateway;
  const core::media::MediaReader& media_reader;  // pictures and PDFs, in a child process
  // Stores one message for its run and calls `stored`, from any thread: ok
  // once it is durable, Busy when the inbox is full, the store's failure
  // otherwise.
  std::function<void(service::InboxMessage message, std::function<void(Status)> stored)> hand_off;
  // Records the bridge id of a message answered without a run (a medium the
  // bridge left out) among the inbox's, durably: true the first time, false
  // for an id taken before; Busy while stopping. Unset: every post is new.
  std::function<Result<bool>(const std::string& bridge_id)> take_once = nullptr;
  // Sends the owner a fixed reply (core/prompts/messages.h), filled, as it stands.
  std::function<void(const std::string& number, const std::string& reply)> tell_owner = nullptr;
  // How the fixed replies name the owner: the identity's owner name.
  std::function<std::string()> owner_name = nullptr;
  // The settings as they are now, for /internal/config.
  std::function<core::config::Settings()> read_settings = nullptr;
  std::filesystem::path temp_dir = {};  // where voice notes wait for transcription
  std::filesystem::path kelvo_home = {};  // KELVO_HOME as read at start
  // Messages waiting for their run, or under way.
  std::function<std::size_t()> runs_pending = nullptr;
  // Who may call on TCP: SERVER_HOST as a Host name, and the token when required.
  core::local::LocalTrust local_trust = {};
  // The channel's health as of now.
  std::function<health::HealthFigures()> health = nullptr;
  // Shared by the copies of one context.
  std::shared_ptr<RouteLogs> logs = std::make_shared<RouteLogs>();
};

// The six routes, in the order above, for the service's server. The checks
// of the caller (and the media webhooks' of X-Sender) run on the head alone.
std::vector<core::http::Route> webhook_routes(RouteContext context);

// What the handlers answer once a caller passed the peer check; each logs
// as it decides and never throws. An answer that waits for the inbox comes
// through `respond`, once, from the inbox's thread; any other at once.
struct WebhookAnswer {
  int http_status;
  Json body;
};
using Respond = std::function<void(WebhookAnswer)>;

// The text webhook, given the body as received.
void answer_text_message(const RouteContext& context, std::string_view raw_body, Respond respond);

// The voice webhook, given X-Sender ("" when absent) and X-Message-Id;
// `read_audio` reads the body (nothing when it cannot be read whole) and is
// called only once the sender passed check_media_sender.
void answer_audio_message(const RouteContext& context, const std::string& sender_number,
                          const std::optional<std::string>& bridge_id,
                          const std::function<std::optional<std::string>()>& read_audio, Respond respond);

// The media webhooks' answer before their body: "ignored" for a missing
// X-Sender, "unauthorized" (logged) for a stranger, nothing for the owner.
std::optional<WebhookAnswer> check_media_sender(const RouteContext& context, const std::string& sender_number);

// A picture or a document as its webhook received it: the head's values
// read (captions and file names percent-decoded, made well-formed UTF-8 and
// cut; a file name on one line), and the body.
struct PostedMedium {
  std::string sender;                     // X-Sender
  std::optional<std::string> bridge_id;   // X-Message-Id
  std::string content_type;               // its media type, lower case, no parameters
  std::string caption;                    // X-Caption, "" when absent
  std::string file_name;                  // X-File-Name, "" when absent
  // X-Left-Out, lower case: why the bridge left the medium's bytes out
  // ("too-large", "unsupported-type", or a word of a later make); "" when it did not.
  std::string left_out = "";
  std::optional<std::uint64_t> size = std::nullopt;  // X-Size: the medium's bytes, when a number
};

// The picture webhook. `read_picture` reads the body (nothing when it
// cannot be read whole). The type is the bytes' own (JPEG, PNG, WebP), the
// header's is not trusted. One the bridge left out is answered before the
// body is looked at. Blocking: the media reader and the model.
void answer_image_message(const RouteContext& context, const PostedMedium& posted,
                          const std::function<std::optional<std::string>()>& read_picture, Respond respond);

// The document webhook: one the bridge left out, and a type that is not a
// PDF, are answered from the head alone, before `read_document` could be
// called. Blocking: the media reader.
void answer_document_message(const RouteContext& context, const PostedMedium& posted,
                             const std::function<std::optional<std::string>()>& read_document, Respond respond);

// {"MASTER_NUMBER", "GROQ_API_KEYS", "TAVILY_API_KEY"}, in that order, in full.
Json internal_config(const core::config::Settings& settings);

// What /internal/status tells, as a local process reads it.
struct ServiceStatus {
  std::string owner_digits;  // the digits of MASTER_NUMBER bound at start
  long pid = 0;
  std::string kelvo_home;
  std::size_t runs_pending = 0;
  std::optional<health::HealthFigures> health;  // nothing from a service that does not tell them
};

// {"owner_digits", "pid", "kelvo_home", "runs_pending"} of this process, and
// the health figures' members (health_figures.h).
Json internal_status(const RouteContext& context);

// The status from the body /internal/status answered (the health figures
// when it holds them all); nothing for any other body.
std::optional<ServiceStatus> read_internal_status(std::string_view body);

}  // namespace kelvo::routes
