#pragma once
// The HTTP surface the messaging bridge and local processes call (`router`):
//   GET  /internal/config         the owner number and the service keys, read
//                                 live from the settings, for loopback callers
//   GET  /internal/status         what the service bound at start (the owner's
//                                 digits, its KELVO_HOME, its PID) and how many
//                                 runs are waiting or under way; no key in it
//   POST /whatsapp/incoming/text  {"sender", "message"}: one text message
//   POST /whatsapp/incoming/audio raw audio, header "X-Sender": a voice note
// Only callers whose peer address is exactly "127.0.0.1", "localhost" or
// "::1" are served; everyone else gets 403 {"detail": "Forbidden"} and
// nothing of the request is read. A webhook answers with a JSON status
// object ("received", "ignored" + "reason", "unauthorized", "error" +
// "message") with HTTP 200, and hands an accepted message to the
// conversation worker without waiting for its run; a full queue is answered
// 503 {"status": "busy"}. Bodies over MAX_BODY_BYTES are refused while they
// are read (413), chunked ones included. No handler lets a failure escape.
#include <httplib.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo/core/config/settings.h"
#include "kelvo/core/llm/llm_gateway.h"
#include "kelvo/core/logging/log.h"
#include "kelvo/core/text/json.h"

namespace kelvo::routes {

inline constexpr std::size_t MAX_BODY_BYTES = 32u << 20;

// The peer check: exactly one of the three loopback strings.
bool is_loopback_peer(std::string_view host);

// The owner check: with `clean_master` the digits of `master_number_raw`, the
// sender (compared exactly as received) is the owner when clean_master is
// not empty and the sender equals it, ends with it, or is its ending.
bool is_boss(std::string_view sender_number, std::string_view master_number_raw);

// The warnings that a flood repeats, let through a few a second.
struct RouteLogs {
  core::logging::Throttle unauthorized{"warnings about unauthorized senders"};
  core::logging::Throttle busy{"warnings about a full queue"};
};

struct RouteContext {
  std::string master_number;  // MASTER_NUMBER as read at start
  const core::llm::LlmGateway& gateway;
  // Queues one conversation run; false when the queue is full.
  std::function<bool(const std::string& number, const std::string& user_message)> hand_off;
  // The settings as they are now, for /internal/config.
  std::function<core::config::Settings()> read_settings;
  std::filesystem::path temp_dir;  // where voice notes wait for transcription
  std::filesystem::path kelvo_home;  // KELVO_HOME as read at start
  // Messages waiting for their run, or under way.
  std::function<std::size_t()> runs_pending;
  // Shared by the copies of one context.
  std::shared_ptr<RouteLogs> logs = std::make_shared<RouteLogs>();
};

// Registers the four routes on `server`, in the order above.
void register_routes(httplib::Server& server, RouteContext context);

// What the handlers answer once a caller passed the peer check; each logs
// as it decides and never throws.
struct WebhookAnswer {
  int http_status;
  Json body;
};

// The text webhook, given the body as received.
WebhookAnswer answer_text_message(const RouteContext& context, std::string_view raw_body);

// The voice webhook, given X-Sender ("" when absent); `read_audio` reads the
// body (nothing when it cannot be read whole) and is called only once the
// sender passed the owner check.
WebhookAnswer answer_audio_message(const RouteContext& context, const std::string& sender_number,
                                   const std::function<std::optional<std::string>()>& read_audio);

// {"MASTER_NUMBER", "GROQ_API_KEYS", "TAVILY_API_KEY"}, in that order, in full.
Json internal_config(const core::config::Settings& settings);

// What /internal/status tells, as a local process reads it.
struct ServiceStatus {
  std::string owner_digits;  // the digits of MASTER_NUMBER bound at start
  long pid = 0;
  std::string kelvo_home;
  std::size_t runs_pending = 0;
};

// {"owner_digits", "pid", "kelvo_home", "runs_pending"} of this process.
Json internal_status(const RouteContext& context);

// The status from the body /internal/status answered; nothing for any other body.
std::optional<ServiceStatus> read_internal_status(std::string_view body);

}  // namespace kelvo::routes
