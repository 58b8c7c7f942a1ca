// What the channel's health says: deliveries that failed, and a bridge that
// says it is connected while nothing arrives.
#include <fmt/format.h>

#include "kelvo/core/schedules/trigger.h"
#include "kelvo/doctor/checks.h"

namespace kelvo::doctor {
namespace {

constexpr const char* NOTHING_YET = "nothing recorded yet; kelvo serve records it once it runs";

// What may have made the bridge deaf, and what to do, for the home's way of reaching WhatsApp.
std::string quiet_advice(bridge::BridgeMode mode) {
  // Any other mode, None included, gets the linked-device advice further down.
  if (mode == bridge::BridgeMode::CloudApi) {
    return "Does Meta's webhook still reach this machine (your HTTPS proxy or tunnel running, the app still subscribed "
           "to \"messages\")? Send a message from your phone to try it, and check `kelvo bridge status` and the "
           "service's log for \"Refused\" lines";
  }
  return "Is the phone of the linked number offline, or was this linked device logged out (on that phone: WhatsApp > "
         "Linked devices)? Send a message from your phone to try it, and check `kelvo bridge status`; after a logout, "
         "link again with `kelvo bridge link`";
}

}  // namespace

// The verdict rests on the two failure counts alone. The time of the last delivery is added to the
// words of either outcome and never changes it.
Finding check_deliveries(const health::HomeHealth& health, health::TimePoint now, const date::time_zone* zone) {
  const char* subject = "deliveries";
  // A home with no figures has simply not been served yet, which is no fault.
  if (!health.figures) return {Verdict::Ok, subject, NOTHING_YET};
  const health::HealthFigures& figures = *health.figures;
  const std::string last = figures.last_delivery ? "the last reply was delivered " +
                                                       health::moment_text(*figures.last_delivery, now, zone)
                                                 : std::string("no reply is recorded as delivered yet");
  // Both counts must be zero: a failed delivery may still be retried, an undelivered one was given
  // up, and either is worth a warning.
  if (figures.failed_deliveries == 0 && figures.undelivered == 0) {
    return {Verdict::Ok, subject, "none failed in the last 24 h; " + last};
  }
  // The closing words follow the graver count: 3 failed and 0 undelivered says the outbox tries
  // again, while a single undelivered one says that it never reached the owner.
  return {Verdict::Warning, subject,
          fmt::format("{} in the last 24 h ({}); {}. Is the bridge running and connected? Check `kelvo bridge "
                      "status`, and the bridge's lines in the service's log",
                      health::failures_text(figures), last,
                      figures.undelivered > 0 ? "what was given up never reached the owner (they are told once a "
                                                "message gets through)"
                                              : "what the bridge did not take waits in the outbox and is tried again")};
}

// Silence means something only while a bridge claims to be connected, so a warning needs a limit,
// a bridge report, a moment to count from and more than `quiet_days` since then. With a limit of 3
// days, 80 hours of silence warn and exactly 72 do not.
Finding check_incoming(const health::HomeHealth& health, const std::optional<bridge::BridgeReport>& connected,
                       bridge::BridgeMode mode, int quiet_days, health::TimePoint now, const date::time_zone* zone) {
  const char* subject = "incoming messages";
  // Missing figures are treated as empty ones, so a home with no record can still warn, counting
  // from when the bridge connected.
  const health::HealthFigures figures = health.figures.value_or(health::HealthFigures{});
  // Quiet since the last message, or since the bridge connected when none came.
  const std::optional<health::TimePoint> quiet_since =
      figures.last_message ? figures.last_message : connected ? connected->since : std::nullopt;
  // The order matters: `quiet_since` is tested before it is dereferenced.
  if (quiet_days == 0 || !connected || !quiet_since || now - *quiet_since <= std::chrono::days(quiet_days)) {
    // Also reached when the bridge is not connected or the limit is 0, so the message named here
    // may be old; OK does not mean that it is recent.
    return {Verdict::Ok, subject,
            figures.last_message
                ? "the last message from the owner arrived " + health::moment_text(*figures.last_message, now, zone)
                : std::string("no message from the owner is recorded yet")};
  }
  const std::string limit =
      fmt::format("longer than QUIET_WARNING_DAYS ({} day{})", quiet_days, quiet_days == 1 ? "" : "s");
  // With a last message the connection time is optional and is tested before use. Without one,
  // `quiet_since` can only have come from `connected->since`, so the second branch may dereference
  // it untested.
  const std::string quiet =
      figures.last_message
          ? fmt::format("nothing arrived from the owner since {}, {}, while the bridge says it is connected{}",
                        health::moment_text(*figures.last_message, now, zone), limit,
                        connected->since ? " (since " + core::schedules::format_time(*connected->since, zone) + ")"
                                         : "")
          : fmt::format("no message from the owner arrived since the bridge connected, {}: {}",
                        health::moment_text(*connected->since, now, zone), limit);
  return {Verdict::Warning, subject, quiet + ". " + quiet_advice(mode)};
}

}  // namespace kelvo::doctor
