/*
 * Keeps the scheduled tasks as rows of the `jobs` table and turns them into Job values and back. A
 * change from the owner's side is checked and planned first, written in one `database_.write`, and
 * then announced through `changed()`, which wakes the scheduler. The scheduler asks for the
 * earliest due moment, fetches what is due, marks a task before sending it, and ends with a retry
 * or a reschedule. Those last three writes match on the id and on `timing_revision`, so a task
 * whose timing was edited meanwhile is left alone.
 */
#include "kelvo/core/schedules/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "kelvo/core/logging/log.h"
#include "kelvo/core/text/json_reader.h"
#include "kelvo/core/text/json_writer.h"
#include "kelvo/core/time/zones.h"

namespace kelvo::core::schedules {
namespace {

// The order is a contract: read_job reads these by position from 0, and the two bind functions
// count from 1 without the id, so a column has the same number in both (title 1, timing_revision
// 13, sending_us 16). A column put in the middle shifts all of them.
constexpr const char* COLUMNS =
    "id, title, mode, fixed_content, trigger_type, trigger_args, fetch_module, fetch_args, start_date, end_date, "
    "time_zone, anchor_us, next_run_us, timing_revision, attempts, retry_us, sending_us";
// When a task is due: its next run, or the retry of its delivery.
constexpr const char* DUE_AT = "coalesce(retry_us, next_run_us)";

// The count is stored as it is, with no cast, so this and from_micros only undo each other while
// TimePoint ticks in microseconds.
std::int64_t micros(TimePoint time) { return time.time_since_epoch().count(); }
TimePoint from_micros(std::int64_t value) { return TimePoint(std::chrono::microseconds(value)); }

// Keeps NULL apart from an empty string, which comes back as a set, empty value.
std::optional<std::string> optional_text(const SQLite::Column& column) {
  if (column.isNull()) return std::nullopt;
  return column.getString();
}

// SQL NULL reads as JSON null. Text that does not parse throws with the column's name, which the
// callers turn into a log line or a refusal for that one task.
Json stored_json(const SQLite::Column& column, const char* field) {
  if (column.isNull()) return nullptr;
  auto value = text::try_read_json(column.getString());
  if (!value) throw JobError(fmt::format("{}: the stored value is not JSON", field));
  return std::move(*value);
}

// A row of `COLUMNS`. Throws JobError or TriggerError when it cannot be read.
Job read_job(SQLite::Statement& row) {
  Job job;
  job.id = row.getColumn(0).getInt64();
  job.title = row.getColumn(1).getString();
  job.mode = row.getColumn(2).getString();
  job.fixed_content = row.getColumn(3).getString();
  job.trigger_type = row.getColumn(4).getString();
  job.trigger_args = stored_json(row.getColumn(5), "trigger_args");
  job.fetch_module = optional_text(row.getColumn(6));
  job.fetch_args = stored_json(row.getColumn(7), "fetch_args");
  job.start_date = optional_text(row.getColumn(8));
  job.end_date = optional_text(row.getColumn(9));
  job.time_zone = row.getColumn(10).getString();
  job.anchor = from_micros(row.getColumn(11).getInt64());
  // An empty next run means the task is off the timetable. Without the NULL check the column would
  // read as 0, a moment in 1970, and the task would look long overdue.
  if (!row.getColumn(12).isNull()) job.next_run = from_micros(row.getColumn(12).getInt64());
  job.timing_revision = row.getColumn(13).getInt64();
  job.attempts = row.getColumn(14).getInt();
  if (!row.getColumn(15).isNull()) job.retry_at = from_micros(row.getColumn(15).getInt64());
  // Only whether the mark is there counts; its time is not compared with the next run.
  job.sending = !row.getColumn(16).isNull();
  job.trigger();  // proves the timing can still be read
  return job;
}

// Binds every column but the id, in `COLUMNS` order, from position 1.
void bind_fields(SQLite::Statement& statement, const Job& job) {
  // Binding a position with no value stores NULL, which optional_text reads back as nothing.
  auto bind_optional = [&](int at, const std::optional<std::string>& value) {
    if (value) statement.bind(at, *value);
    else statement.bind(at);
  };
  statement.bind(1, job.title);
  statement.bind(2, job.mode);
  statement.bind(3, job.fixed_content);
  statement.bind(4, job.trigger_type);
  statement.bind(5, text::to_json_text(job.trigger_args));
  bind_optional(6, job.fetch_module);
  // A JSON null is stored as SQL NULL, not as the text "null"; stored_json gives the same null for
  // it.
  bind_optional(7, job.fetch_args.is_null() ? std::nullopt : std::optional(text::to_json_text(job.fetch_args)));
  bind_optional(8, job.start_date);
  bind_optional(9, job.end_date);
  statement.bind(10, job.time_zone);
  statement.bind(11, micros(job.anchor));
  if (job.next_run) statement.bind(12, micros(*job.next_run));
  else statement.bind(12);
  statement.bind(13, job.timing_revision);
}

// Binds the delivery state, in `COLUMNS` order, from position `at`.
void bind_delivery(SQLite::Statement& statement, int at, const Job& job) {
  statement.bind(at, job.attempts);
  if (job.retry_at) statement.bind(at + 1, micros(*job.retry_at));
  else statement.bind(at + 1);
  // The mark's value is the next run itself, as mark_sending writes it, so a task without a next
  // run cannot carry one.
  if (job.sending && job.next_run) statement.bind(at + 2, micros(*job.next_run));
  else statement.bind(at + 2);
}

// Whether MAX_TASKS are kept: counted in the transaction that would add one.
bool full(SQLite::Database& db) { return db.execAndGet("SELECT count(*) FROM jobs").getInt64() >= MAX_TASKS; }

// Decides in update_job whether a task keeps its place on the timetable. The time zone is left out
// on purpose of the comparison's result: a registry running in another zone does not by itself
// count as new timing, and the task then keeps its stored zone.
bool same_timing(const Job& a, const Job& b) {
  return a.trigger_type == b.trigger_type && a.trigger_args == b.trigger_args && a.start_date == b.start_date &&
         a.end_date == b.end_date;
}

// Checks `fields` and builds the task as set at `now` (no next run yet).
Result<Job> checked_job(const JobFields& fields, const date::time_zone* zone, TimePoint now) {
  try {
    return make_job(fields, zone, now);
  } catch (const Error& e) {  // JobError and TriggerError: what the model wrote cannot be used
    return e.status();
  }
}

// Sets the first run of a task whose timing was just set at `now`: PastTime
// when the requested time has passed, InvalidInput when it never comes.
Status schedule_first_run(Job& job, TimePoint now, const date::time_zone* zone) {
  const Trigger trigger = job.trigger();
  // The comparison is strict, so a run_date equal to `now` is still accepted. Both past checks
  // come before the search for a run, because a passed time would otherwise end as the vaguer
  // "would never run".
  if (job.trigger_type == "date" && trigger.run_date() && *trigger.run_date() < now) {
    return Status::past_time(fmt::format("run_date {} has already passed", format_time(*trigger.run_date(), zone)));
  }
  if (trigger.end_date() && *trigger.end_date() < now) {
    return Status::past_time(fmt::format("end_date {} has already passed", format_time(*trigger.end_date(), zone)));
  }
  // No previous run is given, so the search starts from `now` alone.
  job.next_run = trigger.next_fire_time(std::nullopt, now);
  if (!job.next_run) {
    return Status::invalid_input("the task would never run: no time matches between start_date and end_date");
  }
  return {};
}

// The match is exact, including upper and lower case.
bool updatable(const std::string& field) {
  return std::any_of(std::begin(UPDATABLE_FIELDS), std::end(UPDATABLE_FIELDS),
                     [&](const UpdatableField& known) { return field == known.name; });
}

std::string updatable_names() {
  std::string names;
  for (const auto& field : UPDATABLE_FIELDS) names += fmt::format("{}{}", names.empty() ? "" : ", ", field.name);
  return names;
}

}  // namespace

ScheduleRegistry::ScheduleRegistry(storage::Database& database, const std::string& zone_name, const time::Clock& clock)
    : database_(database), zone_(time::zone_or_utc(zone_name)), clock_(clock) {}

Result<Job> ScheduleRegistry::add_job(const JobFields& fields) {
  // One reading of the clock serves the building, the past checks and the log line, so they cannot
  // disagree about what has passed.
  const TimePoint now = clock_.now();
  Result<Job> planned = checked_job(fields, zone_, now);
  const Status first_run = planned.ok() ? schedule_first_run(*planned, now, zone_) : planned.status();
  // A passed time is logged as information only; every other refusal is logged as an error.
  if (first_run.code() == Code::PastTime) {
    logging::info(fmt::format("Schedule refused: {} (now {})", first_run.message(), format_time(now, zone_)));
    return first_run;
  }
  if (!first_run.ok()) {
    logging::error(fmt::format("Schedule not created: {}", first_run.message()));
    return first_run;
  }
  Job& job = *planned;
  const std::optional<std::int64_t> id = database_.write([&](SQLite::Database& db) -> std::optional<std::int64_t> {
    if (full(db)) return std::nullopt;
    // The delivery columns are not listed, so a new row takes the table's defaults for them. The
    // thirteen placeholders match the positions bind_fields fills.
    SQLite::Statement insert(db,
                             "INSERT INTO jobs (title, mode, fixed_content, trigger_type, trigger_args, fetch_module, "
                             "fetch_args, start_date, end_date, time_zone, anchor_us, next_run_us, timing_revision) "
                             "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    bind_fields(insert, job);
    insert.exec();
    // Read inside the same write, before another insert can replace the last row id.
    return db.getLastInsertRowid();
  });
  if (!id) {
    const Status full_up = Status::limit_reached(fmt::format(
        "{} tasks are kept already, the most there can be; remove tasks that are no longer needed first", MAX_TASKS));
    logging::error(fmt::format("Schedule not created: {}", full_up.message()));
    return full_up;
  }
  job.id = *id;
  logging::info(fmt::format("Task {} scheduled: {}, next run {}", job.id, job.title, format_time(*job.next_run, zone_)));
  changed();
  // `job` refers into `planned`, so the id and the next run set above are part of what is
  // returned.
  return planned;
}

Json ScheduleRegistry::get_jobs() const {
  return database_.read([&](SQLite::Database& db) {
    Json records = Json::array();
    // `next_run_us IS NULL` is 0 or 1, which puts tasks without a next run last; SQLite would
    // otherwise sort NULL first. A task waiting for a retry is listed by its original run, not by
    // the retry.
    SQLite::Statement select(db, fmt::format("SELECT {} FROM jobs ORDER BY next_run_us IS NULL, next_run_us, id", COLUMNS));
    while (select.executeStep()) {
      try {
        records.push_back(to_record(read_job(select), zone_));
      } catch (const Error& e) {  // JobError, TriggerError: the stored fields; a database failure passes
        logging::error(fmt::format("Task {} cannot be read and is left out of the list (it is kept): {}",
                                   select.getColumn(0).getInt64(), e.what()));
      }
    }
    return records;
  });
}

Status ScheduleRegistry::update_job(std::int64_t id, const Json& updates) {
  // Logs the reason and hands the status back, so a refusal can be returned in one step. A missing
  // task is returned without it and leaves no log line.
  const auto refuse = [id](Status why) {
    logging::error(fmt::format("Task {} not updated: {}", id, why.message()));
    return why;
  };
  if (!updates.is_object()) {
    return refuse(Status::invalid_input(fmt::format("the updates must be a map, got {}", updates.type_name())));
  }
  // Every key is checked before the task is even loaded, so one unknown field refuses the whole
  // map.
  for (const auto& [field, value] : updates.items()) {
    if (!updatable(field)) {
      return refuse(Status::invalid_input(
          fmt::format("{} cannot be changed (only {} can)", text::to_json_text(field), updatable_names())));
    }
  }
  std::optional<Job> current;
  try {
    current = find(id);
  } catch (const Error& e) {
    if (e.code() != Code::InvalidInput) throw;  // a database failure is not the task's
    return refuse(Status::invalid_input(fmt::format("it cannot be read: {}", e.what())));
  }
  if (!current) return Status::not_found(fmt::format("there is no task {}", id));

  // Starts from the stored fields, so those not named in `updates` keep their values, and the
  // result passes the same checks as a new task.
  JobFields fields = current->fields();
  for (const auto& [name, member] : UPDATABLE_FIELDS) {
    // A key given as null is found too, so null replaces the field instead of being ignored.
    if (const auto found = updates.find(name); found != updates.end()) fields.*member = *found;
  }

  const TimePoint now = clock_.now();
  Result<Job> planned = checked_job(fields, zone_, now);
  if (!planned.ok()) return refuse(planned.status());
  Job& changed_job = *planned;
  if (same_timing(changed_job, *current)) {
    // make_job built a fresh task without a next run. Unless this state is carried over, a mere
    // change of title would take the task off the timetable and lose its retry count and its
    // sending mark.
    changed_job.time_zone = current->time_zone;
    changed_job.anchor = current->anchor;
    changed_job.next_run = current->next_run;
    changed_job.timing_revision = current->timing_revision;
    changed_job.attempts = current->attempts;
    changed_job.retry_at = current->retry_at;
    changed_job.sending = current->sending;
  } else {
    if (Status first_run = schedule_first_run(changed_job, now, zone_); !first_run.ok()) return refuse(first_run);
    // Cuts off a firing that still holds the old Job: if the revision goes from 3 to 4, its later
    // reschedule looks for 3 and matches no row, so the new next run stands.
    changed_job.timing_revision = current->timing_revision + 1;
  }
  changed_job.id = id;
  const bool stored = database_.write([&](SQLite::Database& db) {
    SQLite::Statement update(db,
                             "UPDATE jobs SET title = ?, mode = ?, fixed_content = ?, trigger_type = ?, "
                             "trigger_args = ?, fetch_module = ?, fetch_args = ?, start_date = ?, end_date = ?, "
                             "time_zone = ?, anchor_us = ?, next_run_us = ?, timing_revision = ?, attempts = ?, "
                             "retry_us = ?, sending_us = ? WHERE id = ?");
    bind_fields(update, changed_job);
    bind_delivery(update, 14, changed_job);
    update.bind(17, id);
    // No row changed means the task was removed after it was read above, which is reported as not
    // found.
    return update.exec() > 0;
  });
  if (!stored) return Status::not_found(fmt::format("there is no task {}", id));
  changed();
  return {};
}

bool ScheduleRegistry::remove_job_by_id(std::int64_t id) {
  const bool removed = database_.write([&](SQLite::Database& db) {
    SQLite::Statement remove(db, "DELETE FROM jobs WHERE id = ?");
    remove.bind(1, id);
    return remove.exec() > 0;
  });
  if (removed) changed();
  return removed;
}

// Uses the retry time where there is one: a run due at 9:00 with a retry at 9:00:30 counts as
// 9:00:30. `min` over no rows still yields one row holding NULL, hence the second check.
std::optional<TimePoint> ScheduleRegistry::earliest_next_run() const {
  return database_.read([&](SQLite::Database& db) -> std::optional<TimePoint> {
    SQLite::Statement select(db, fmt::format("SELECT min({}) FROM jobs WHERE next_run_us IS NOT NULL", DUE_AT));
    if (!select.executeStep() || select.getColumn(0).isNull()) return std::nullopt;
    return from_micros(select.getColumn(0).getInt64());
  });
}

std::vector<Job> ScheduleRegistry::due_jobs(TimePoint now) {
  // Gathered during the read and dealt with in a write of its own once the read has ended.
  std::vector<std::int64_t> unreadable;
  std::vector<Job> due = database_.read([&](SQLite::Database& db) {
    std::vector<Job> jobs;
    SQLite::Statement select(
        db, fmt::format("SELECT {} FROM jobs WHERE next_run_us IS NOT NULL AND {} <= ? ORDER BY {}, id", COLUMNS,
                        DUE_AT, DUE_AT));
    select.bind(1, micros(now));
    while (select.executeStep()) {
      try {
        jobs.push_back(read_job(select));
      } catch (const Error& e) {
        const std::int64_t id = select.getColumn(0).getInt64();
        logging::error(fmt::format("Task {} cannot be read, so it will not run; it is kept as stored: {}", id, e.what()));
        unreadable.push_back(id);
      }
    }
    return jobs;
  });
  if (!unreadable.empty()) {
    // Kept, but taken off the timetable, so the scheduler does not meet it again.
    database_.write([&](SQLite::Database& db) {
      // With next_run_us cleared, neither this query nor earliest_next_run finds the row.
      // Otherwise its past due time would keep coming back as the earliest, and the scheduler
      // would start round after round without sleeping.
      SQLite::Statement park(db, "UPDATE jobs SET next_run_us = NULL, retry_us = NULL WHERE id = ?");
      for (const std::int64_t id : unreadable) {
        park.bind(1, id);
        park.exec();
        // A statement that has run must be reset before it can be bound and run for the next id.
        park.reset();
      }
    });
  }
  return due;
}

// Also used when a later missed run takes the place of the one that was due. Storing a run clears
// the attempts, the retry and the mark, so that run starts with a clean delivery state.
void ScheduleRegistry::reschedule(const Job& job, std::optional<TimePoint> next_run) {
  database_.write([&](SQLite::Database& db) {
    SQLite::Statement statement(db, next_run ? "UPDATE jobs SET next_run_us = ?, attempts = 0, retry_us = NULL, "
                                               "sending_us = NULL WHERE id = ? AND timing_revision = ?"
                                             : "DELETE FROM jobs WHERE id = ?1 AND timing_revision = ?2");
    // The update takes the run, the id and the revision at 1, 2 and 3; the delete takes the id and
    // the revision at 1 and 2. The running position serves both.
    int at = 1;
    if (next_run) statement.bind(at++, micros(*next_run));
    statement.bind(at++, job.id);
    statement.bind(at, job.timing_revision);
    statement.exec();
  });
  changed();
}

// Must be stored before the text is sent: a task found with the mark after a restart is not sent
// again. The listener is not called, since no due time moves.
void ScheduleRegistry::mark_sending(const Job& job) {
  database_.write([&](SQLite::Database& db) {
    SQLite::Statement mark(db, "UPDATE jobs SET sending_us = next_run_us WHERE id = ? AND timing_revision = ?");
    mark.bind(1, job.id);
    mark.bind(2, job.timing_revision);
    mark.exec();
  });
}

// next_run_us stays as it is, so the retry window is still counted from the original run. Clearing
// the mark matters as well: with it left on, the retry would be taken for a message already on its
// way and dropped.
void ScheduleRegistry::retry_later(const Job& job, int attempts, TimePoint retry_at) {
  database_.write([&](SQLite::Database& db) {
    SQLite::Statement retry(db, "UPDATE jobs SET attempts = ?, retry_us = ?, sending_us = NULL "
                                "WHERE id = ? AND timing_revision = ?");
    retry.bind(1, attempts);
    retry.bind(2, micros(retry_at));
    retry.bind(3, job.id);
    retry.bind(4, job.timing_revision);
    retry.exec();
  });
  changed();
}

// There is one listener, and a new one replaces it; nullptr removes it. As changed() calls it
// under the same mutex, no call is still running once this returns, which the scheduler's
// destructor relies on.
void ScheduleRegistry::on_change(std::function<void()> listener) {
  std::lock_guard lock(listener_mutex_);
  listener_ = std::move(listener);
}

// Nothing when there is no such row; a row that cannot be read throws instead, and update_job
// tells the two apart.
std::optional<Job> ScheduleRegistry::find(std::int64_t id) const {
  return database_.read([&](SQLite::Database& db) -> std::optional<Job> {
    SQLite::Statement select(db, fmt::format("SELECT {} FROM jobs WHERE id = ?", COLUMNS));
    select.bind(1, id);
    if (!select.executeStep()) return std::nullopt;
    return read_job(select);
  });
}

// Runs the listener on the thread that made the change, with the mutex held. A listener must
// therefore not call on_change or a method that changes a task, as either would lock the same
// mutex again.
void ScheduleRegistry::changed() const {
  std::lock_guard lock(listener_mutex_);
  if (listener_) listener_();
}

}  // namespace kelvo::core::schedules
