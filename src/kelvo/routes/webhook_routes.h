#pragma once
// The HTTP surface the messaging bridge and local processes call (`router`):
//   GET  /internal/config         the owner number and the service keys, read
//                                 live from the settings, for loopback callers
//   GET  /internal/status         what the service bound at start (the owner's
//                                 digits, its KELVO_HOME, its PID), how many
//                                 runs are waiting or under way, and the
//                                 channel's health figures; no key in it
//   POST /whatsapp/incoming/text  {"sender", "message"}: one text message
//                                 (and "id": the bridge's own id of it)
//   POST /whatsapp/incoming/audio raw audio, header "X-Sender": a voice note
//                                 (and "X-Message-Id")
// Every route first checks its caller on the head alone (core/local/
// local_callers.h): over the home's socket anyone passes; on TCP only a
// loopback peer naming this machine in Host, not from a web page, with the
// home's token when it is required; anyone else gets 403 {"detail":
// "Forbidden"} (401 for the token) and nothing of the body is read. The
// voice webhook's check of X-Sender follows. A webhook answers with a JSON status
// object ("received", "ignored" + "reason", "unauthorized", "error" +
// "message") with HTTP 200, and hands an accepted message to the inbox:
// "received" only once it is durable, without waiting for its run. A full
// inbox is answered 503 {"status": "busy"}, a store that failed 503
// {"status": "error"}: the bridge keeps both and posts them again later.
// Bodies over MAX_BODY_BYTES are refused (413): at once when their length
// says so, else once that much has arrived. A voice note posted as
// multipart/form-data is the form's first file part. No handler lets a
// failure escape.
#include <cstddef>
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
#include "kelvo/core/text/json.h"
#include "kelvo/health/health_figures.h"

namespace kelvo::routes {

inline constexpr std::size_t MAX_BODY_BYTES = 32u << 20;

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
  // Stores one message for its run (with the bridge's own id of it, when
  // it gave one) and calls `stored`, from any thread: ok once it is durable,
  // Busy when the inbox is full, the store's failure otherwise.
  std::function<void(const std::string& number, const std::string& user_message,
                     const std::optional<std::string>& bridge_id, std::function<void(Status)> stored)>
      hand_off;
  // Tells the owner that their voice note could not be transcribed.
  std::function<void(const std::string& number)> voice_not_understood;
  // The settings as they are now, for /internal/config.
  std::function<core::config::Settings()> read_settings;
  std::filesystem::path temp_dir;  // where voice notes wait for transcription
  std::filesystem::path kelvo_home;  // KELVO_HOME as read at start
  // Messages waiting for their run, or under way.
  std::function<std::size_t()> runs_pending;
  // Who may call on TCP: SERVER_HOST as a Host name, and the token when required.
  core::local::LocalTrust local_trust = {};
  // The channel's health as of now.
  std::function<health::HealthFigures()> health = nullptr;
  // Shared by the copies of one context.
  std::shared_ptr<RouteLogs> logs = std::make_shared<RouteLogs>();
};

// The four routes, in the order above, for the service's server. The checks
// of the caller (and the voice webhook's of X-Sender) run on the head alone.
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

// The voice webhook's answer before its body: "ignored" for a missing
// X-Sender, "unauthorized" (logged) for a stranger, nothing for the owner.
std::optional<WebhookAnswer> check_audio_sender(const RouteContext& context, const std::string& sender_number);

// The voice webhook, given X-Sender ("" when absent) and X-Message-Id;
// `read_audio` reads the body (nothing when it cannot be read whole) and is
// called only once the sender passed check_audio_sender.
void answer_audio_message(const RouteContext& context, const std::string& sender_number,
                          const std::optional<std::string>& bridge_id,
                          const std::function<std::optional<std::string>()>& read_audio, Respond respond);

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
