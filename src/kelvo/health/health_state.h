#pragma once
// The health figures' raw form, as the service keeps it in memory and
// kelvo.db holds it (the tables health and health_events): the two times,
// and how many of each event happened in each minute. Counting by the minute
// bounds what is kept whatever happens: minutes outside WINDOW around now are
// forgotten (older ones, and those a clock set back left ahead), so at most
// 3 x 2,881 counts exist. The figures count the minutes within WINDOW
// before now. Every SQL statement on those tables is here.
#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <utility>

#include "kelvo/health/health_figures.h"

namespace kelvo::health {

enum class Event { FailedDelivery, Undelivered, MissedReminder };

class EventCounts {
 public:
  // One event's minute (minutes since the epoch).
  using Key = std::pair<Event, std::int64_t>;

  static std::int64_t minute_of(TimePoint moment);

  // `count` more of `event` in the minute of `at`; its key.
  Key add(Event event, TimePoint at, std::int64_t count = 1);
  // Forgets the minutes more than WINDOW before or after `now`.
  void forget_outside(TimePoint now);
  // The events of the minutes within WINDOW before `now` (and any after it).
  std::size_t within_window(Event event, TimePoint now) const;
  // The count of that minute (0 when none).
  std::int64_t count(const Key& key) const;
  std::size_t minutes() const { return counts_.size(); }

 private:
  std::map<Key, std::int64_t> counts_;
};

struct HealthState {
  std::optional<TimePoint> last_message;
  std::optional<TimePoint> last_delivery;
  EventCounts events;

  HealthFigures figures(TimePoint now) const;
};

// The state `db` holds. Throws SQLite::Exception.
HealthState read_health_state(SQLite::Database& db);
// Inside a write transaction: the two times, one minute's count (a
// positive one, as a whole: written again, it replaces what was there), and
// the forgetting of the minutes outside WINDOW. Throw SQLite::Exception.
void write_times(SQLite::Database& db, const HealthState& state);
void write_event_count(SQLite::Database& db, const EventCounts::Key& key, std::int64_t count);
void forget_events_outside(SQLite::Database& db, TimePoint now);

// The figures in the home's kelvo.db, read without writing (query_only, no
// migration, nothing created, so also while the service runs): nothing when
// there is no database, it predates the figures, or it cannot be read.
// Never throws.
std::optional<HealthFigures> read_home_health(const std::filesystem::path& home, TimePoint now);

}  // namespace kelvo::health
