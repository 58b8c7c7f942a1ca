#pragma once
// The channel's health as the commands show it: when an owner's message
// last arrived, when a message of ours last reached the bridge, and what
// went wrong within the last WINDOW (sends the bridge did not take,
// messages given up, reminders missed). Its members in GET /internal/status,
// read back leniently (an older service tells none of them), and the lines
// `kelvo bridge status` prints, worded here alone. Never a key or a
// message's text. Nothing here throws (add_figures is given an object).
#include <date/tz.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/core/text/json.h"
#include "kelvo/core/time/clock.h"

namespace kelvo::health {

using core::time::TimePoint;

// What the counts cover, up to the minute.
inline constexpr std::chrono::hours WINDOW{24};

struct HealthFigures {
  std::optional<TimePoint> last_message;   // an owner's message taken into the inbox
  std::optional<TimePoint> last_delivery;  // the bridge answered 200 to a send
  std::size_t failed_deliveries = 0;       // sends the bridge did not take
  std::size_t undelivered = 0;             // messages given up, or not kept by a full outbox
  std::size_t missed_reminders = 0;        // reminder runs given up, or skipped as too late

  bool operator==(const HealthFigures&) const = default;
};

// Adds "last_message_at" and "last_delivery_at" (ISO 8601 in UTC to the
// second, "2026-04-18T09:30:00+00:00", or null), "failed_deliveries_24h",
// "undelivered_messages_24h" and "missed_reminders_24h" to `body`.
void add_figures(Json& body, const HealthFigures& figures);
// The figures of such a body; nothing when any member is missing or not of its kind.
std::optional<HealthFigures> figures_in(const Json& body);

// Where the figures shown came from: the running service's memory, or
// kelvo.db as the service last wrote it (see health_store.h for how much a
// kill may lose of it).
enum class Source { Service, Database };
struct HomeHealth {
  std::optional<HealthFigures> figures;  // nothing: none recorded (no kelvo.db, or one from before them)
  Source source = Source::Database;
};

// "3 tries the bridge did not take, 1 message given up", or "none".
std::string failures_text(const HealthFigures& figures);

// "2026-04-18 10:30:00 (2 h 0 min ago)", the time read in `zone`.
std::string moment_text(TimePoint moment, TimePoint now, const date::time_zone* zone);

// The lines `kelvo bridge status` shows, e.g.
//   Last message from the owner: 2026-04-18 10:30:00 (2 h 0 min ago)
//   Last reply delivered: none recorded
//   Failed deliveries in the last 24 h: 3 tries the bridge did not take, 1 message given up
//   Missed reminders in the last 24 h: none
// after a line naming kelvo.db when they come from there.
std::vector<std::string> health_lines(const HomeHealth& health, TimePoint now, const date::time_zone* zone);

// ISO 8601 as above, and back (any offset "+hh:mm").
std::string iso_time(TimePoint moment);
std::optional<TimePoint> read_iso_time(std::string_view text);

}  // namespace kelvo::health
