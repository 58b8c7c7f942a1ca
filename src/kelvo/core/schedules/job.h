#pragma once
// One task of the schedule registry: what add_job accepts, how it is kept,
// and the job record that get_jobs shows.
//
// Accepted (each value as the model wrote it; absent and null are the same):
//   title          text, not blank
//   mode           "direct" (send fixed_content), "llm" (the model writes the
//                  message from the instruction fixed_content), "autonomous"
//                  (fetch data first, then the model writes it); any case
//   fixed_content  text, not blank, at most MAX_TASK_TEXT_CHARACTERS: the
//                  message, or the instruction
//   trigger_type   "date", "interval" or "cron"; any case
//   trigger_args   a map, or the JSON text of a map (trigger.h)
//   fetch_module   autonomous only, and required there: "identity" or
//                  "web_search"; ignored for the other modes
//   fetch_args     identity: "all" (the default); web_search: a map, or the
//                  JSON text of a map, with a non-blank "query"
//   start_date, end_date   TIME texts (trigger.h)
// Anything else is refused with JobError, whose text names the field and
// the reason.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "kelvo/core/schedules/trigger.h"
#include "kelvo/core/text/json.h"

namespace kelvo::core::schedules {

// A message or an instruction longer than this is refused: it is sent,
// stored and given to the model at every firing.
inline constexpr size_t MAX_TASK_TEXT_CHARACTERS = 4'096;

class JobError : public Error {
 public:
  explicit JobError(const std::string& message) : Error(Code::InvalidInput, message) {}
};

// The named parameters of add_job (and, merged with a task, of update_job).
struct JobFields {
  Json title, mode, fixed_content, trigger_type, trigger_args;
  Json fetch_module = nullptr, fetch_args = nullptr, start_date = nullptr, end_date = nullptr;
};

// The fields that update_job may change, in the order the prompt lists them.
struct UpdatableField {
  const char* name;
  Json JobFields::*member;
};
inline constexpr UpdatableField UPDATABLE_FIELDS[] = {
    {"title", &JobFields::title},           {"mode", &JobFields::mode},
    {"fixed_content", &JobFields::fixed_content}, {"fetch_module", &JobFields::fetch_module},
    {"fetch_args", &JobFields::fetch_args}, {"trigger_type", &JobFields::trigger_type},
    {"trigger_args", &JobFields::trigger_args}, {"end_date", &JobFields::end_date},
};

struct Job {
  std::int64_t id = 0;  // 0 until stored
  std::string title;
  std::string mode;           // lower case
  std::string fixed_content;
  std::string trigger_type;   // lower case
  Json trigger_args;          // a map
  std::optional<std::string> fetch_module;
  Json fetch_args;            // null when absent
  std::optional<std::string> start_date;  // as given
  std::optional<std::string> end_date;    // as given
  std::string time_zone;      // the zone the times were given in
  TimePoint anchor;           // when the timing was set
  std::optional<TimePoint> next_run;
  std::int64_t timing_revision = 0;  // grows whenever the timing is changed

  // The trigger, read again from the fields. Throws TriggerError when the
  // stored fields cannot be read any more (a zone gone from the system).
  Trigger trigger() const;
  // The fields again, as add_job takes them.
  JobFields fields() const;
};

// Checks `fields` and builds the task as set at `now` in `zone` (id 0, no
// next run yet). Throws JobError.
Job make_job(const JobFields& fields, const date::time_zone* zone, TimePoint now);

// The job record: id, title, mode, fixed_content, trigger_type, trigger_args
// (a map), fetch_module, fetch_args, start_date, end_date, next_run_time, in
// that order; times as "YYYY-MM-DD HH:MM:SS" in `display_zone`, null where a
// value is absent.
Json to_record(const Job& job, const date::time_zone* display_zone);

}  // namespace kelvo::core::schedules
