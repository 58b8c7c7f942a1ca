/*
 * Counts events by the minute, sums them over the window, and moves them and the two times between
 * memory and the database. Reading rebuilds a HealthState from the rows; the write functions put
 * back the times, or one minute's total, inside a transaction the caller holds. Memory and disk
 * share the same minute numbers and the same window bounds, so a change to either must be made on
 * both sides. A command reads through a connection of its own and gets nothing if that fails.
 */
#include "kelvo/health/health_state.h"

#include <sys/stat.h>

#include "kelvo/core/storage/database.h"

namespace kelvo::health {
namespace {

// Dividing a raw tick count by this is right only while TimePoint counts in microseconds.
constexpr std::int64_t MICROS_PER_MINUTE = 60'000'000;
constexpr std::int64_t WINDOW_MINUTES = std::chrono::duration_cast<std::chrono::minutes>(WINDOW).count();
constexpr int BUSY_TIMEOUT_MS = 5000;

// These names are stored in the kind column; rows written under a name that is later changed are
// skipped when read.
const char* kind_name(Event event) {
  switch (event) {
    case Event::FailedDelivery: return "failed_delivery";
    case Event::Undelivered: return "undelivered";
    case Event::MissedReminder: return "missed_reminder";
  }
  return "";
}

std::optional<Event> event_named(const std::string& name) {
  // A new kind must be added to this list as well, or its rows are written but passed over on
  // reading.
  for (const Event event : {Event::FailedDelivery, Event::Undelivered, Event::MissedReminder}) {
    if (name == kind_name(event)) return event;
  }
  return std::nullopt;
}

std::optional<TimePoint> time_column(const SQLite::Column& column) {
  if (column.isNull()) return std::nullopt;
  return TimePoint(std::chrono::microseconds(column.getInt64()));
}

void bind_time(SQLite::Statement& statement, int index, const std::optional<TimePoint>& moment) {
  if (moment) {
    statement.bind(index, static_cast<std::int64_t>(moment->time_since_epoch().count()));
  } else {
    // Binding no value stores NULL, which time_column reads back as an empty optional.
    statement.bind(index);
  }
}

// A connection that reads and never writes. Opened for writing where it may
// be (without creating anything), so that its close tidies away the -wal and
// -shm files a reader of a WAL database makes when it is the last one, as any
// use of the file does; else read-only.
SQLite::Database open_for_reading(const std::filesystem::path& file) {
  try {
    // Without the create flag a missing file makes this throw rather than appear as an empty
    // database.
    SQLite::Database db(file, SQLite::OPEN_READWRITE, BUSY_TIMEOUT_MS);
    db.exec("PRAGMA query_only = ON");
    return db;
  } catch (const SQLite::Exception&) {
    // This open may throw too; read_home_health catches it.
    return SQLite::Database(file, SQLite::OPEN_READONLY, BUSY_TIMEOUT_MS);
  }
}

}  // namespace

std::int64_t EventCounts::minute_of(TimePoint moment) {
  const std::int64_t micros = moment.time_since_epoch().count();
  // Rounds down, where plain division rounds toward zero: -1 microsecond gives -60,000,000 /
  // 60,000,000 = -1, and would otherwise share minute 0 with the time after the epoch.
  return micros >= 0 ? micros / MICROS_PER_MINUTE : (micros - MICROS_PER_MINUTE + 1) / MICROS_PER_MINUTE;
}

EventCounts::Key EventCounts::add(Event event, TimePoint at, std::int64_t count) {
  const Key key{event, minute_of(at)};
  counts_[key] += count;
  return key;
}

void EventCounts::forget_outside(TimePoint now) {
  const std::int64_t minute = minute_of(now);
  std::erase_if(counts_, [minute](const auto& entry) {
    const std::int64_t at = entry.first.second;
    // With `now` in minute 10,000, minute 8,560 goes and 8,561 stays; ahead, 11,440 stays and
    // 11,441 goes.
    return at <= minute - WINDOW_MINUTES || at > minute + WINDOW_MINUTES;
  });
}

std::size_t EventCounts::within_window(Event event, TimePoint now) const {
  const std::int64_t minute = minute_of(now);
  std::int64_t total = 0;
  // Keys sort by event and then minute, so one event's minutes lie together. The scan starts just
  // after the cut-off, at 8,561 when now is 10,000, and ends at the next event or the end of the
  // map. Minutes after now are counted too.
  for (auto it = counts_.upper_bound({event, minute - WINDOW_MINUTES}); it != counts_.end() && it->first.first == event;
       ++it) {
    total += it->second;
  }
  return static_cast<std::size_t>(total);
}

std::int64_t EventCounts::count(const Key& key) const {
  // Looks up without inserting, so asking about a forgotten minute does not bring it back as a
  // zero entry.
  const auto found = counts_.find(key);
  return found == counts_.end() ? 0 : found->second;
}

HealthFigures HealthState::figures(TimePoint now) const {
  // Filled by position: the three counts have the same type, so swapping two of them would compile
  // and report the wrong figures.
  return {last_message, last_delivery, events.within_window(Event::FailedDelivery, now),
          events.within_window(Event::Undelivered, now), events.within_window(Event::MissedReminder, now)};
}

HealthState read_health_state(SQLite::Database& db) {
  HealthState state;
  SQLite::Statement times(db, "SELECT last_message_us, last_delivery_us FROM health WHERE id = 1");
  // Without the row, both times stay empty and the events are still read.
  if (times.executeStep()) {
    state.last_message = time_column(times.getColumn(0));
    state.last_delivery = time_column(times.getColumn(1));
  }
  SQLite::Statement events(db, "SELECT kind, minute, count FROM health_events");
  while (events.executeStep()) {
    const auto event = event_named(events.getColumn(0).getString());
    if (!event) continue;
    // The minute's first microsecond, which minute_of maps back to the same minute, so the key
    // survives the round trip.
    const TimePoint minute(std::chrono::microseconds(events.getColumn(1).getInt64() * MICROS_PER_MINUTE));
    state.events.add(*event, minute, events.getColumn(2).getInt64());
  }
  return state;
}

void write_times(SQLite::Database& db, const HealthState& state) {
  // Changes an existing row and creates none: if the row with id 1 is absent, the times are not
  // stored and no error is raised.
  SQLite::Statement update(db, "UPDATE health SET last_message_us = ?, last_delivery_us = ? WHERE id = 1");
  bind_time(update, 1, state.last_message);
  bind_time(update, 2, state.last_delivery);
  update.exec();
}

void write_event_count(SQLite::Database& db, const EventCounts::Key& key, std::int64_t count) {
  // Takes the minute's total, not an increase, so writing the same minute again after a failed
  // commit does not count events twice.
  SQLite::Statement write(db, "INSERT OR REPLACE INTO health_events (kind, minute, count) VALUES (?, ?, ?)");
  write.bind(1, kind_name(key.first));
  write.bind(2, key.second);
  write.bind(3, count);
  write.exec();
}

void forget_events_outside(SQLite::Database& db, TimePoint now) {
  const std::int64_t minute = EventCounts::minute_of(now);
  // The same bounds as EventCounts::forget_outside; if they differed, minutes dropped from memory
  // would return at the next start.
  SQLite::Statement forget(db, "DELETE FROM health_events WHERE minute <= ? OR minute > ?");
  forget.bind(1, minute - WINDOW_MINUTES);
  forget.bind(2, minute + WINDOW_MINUTES);
  forget.exec();
}

std::optional<HealthFigures> read_home_health(const std::filesystem::path& home, TimePoint now) {
  const std::filesystem::path file = core::storage::database_file(home);
  struct stat info {};
  // Anything but a regular file is left unopened, as the service leaves it.
  if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  try {
    SQLite::Database db = open_for_reading(file);
    SQLite::Statement tables(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                                 "('health', 'health_events')");
    // Both tables are required, so a database that predates them gives nothing rather than an
    // error from the queries below.
    if (!tables.executeStep() || tables.getColumn(0).getInt() != 2) return std::nullopt;
    // Old rows need no deleting first, since the sum skips minutes before the window.
    return read_health_state(db).figures(now);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace kelvo::health
