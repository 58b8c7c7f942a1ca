/*
 * Checks the loosely typed values of a task, builds a Job from them and turns a Job back into a
 * record. The helpers return a usable value or throw, so make_job stops at the first bad field.
 * Times stay as the text given, next to their zone and anchor; the trigger and the record are
 * worked out from those three again each time they are asked for.
 */
#include "kelvo/core/schedules/job.h"

#include <fmt/format.h>

#include <initializer_list>
#include <string_view>

#include "kelvo/core/text/json_reader.h"
#include "kelvo/core/text/unicode.h"
#include "kelvo/schema/members.h"

namespace kelvo::core::schedules {
namespace {

[[noreturn]] void refuse(std::string_view field, std::string_view reason) {
  throw JobError(fmt::format("{}: {}", field, reason));
}

std::string required_text(const Json& value, std::string_view field) {
  if (value.is_null()) refuse(field, "missing");
  if (!value.is_string()) refuse(field, fmt::format("must be a text, got {}", value.type_name()));
  std::string text = text::to_valid_utf8(value.get_ref<const std::string&>());
  // Trimming serves the blank check only: " hi " is returned with its spaces.
  if (text::trim(text).empty()) refuse(field, "is blank");
  return text;
}

// Case and surrounding space are ignored, so " LLM " gives "llm". The list of choices is complete
// only when no choice matched, which is the one case that prints it.
std::string one_of(const Json& value, std::string_view field, std::initializer_list<std::string_view> allowed) {
  std::string word = text::to_lower(text::trim(required_text(value, field)));
  std::string choices;
  for (const std::string_view choice : allowed) {
    if (word == choice) return word;
    choices += fmt::format("{}\"{}\"", choices.empty() ? "" : ", ", choice);
  }
  refuse(field, fmt::format("must be one of {}, got {}", choices, schema::describe(value)));
}

// The model writes a map either as JSON or as the JSON text of one.
Json map_or_map_text(const Json& value, std::string_view field) {
  if (value.is_object()) return value;
  if (value.is_null()) refuse(field, "missing");
  if (value.is_string()) {
    // Text that holds valid JSON of another kind, such as "[1]", falls through to the same refusal
    // as a value that is no map.
    if (auto parsed = text::try_read_json(value.get_ref<const std::string&>()); parsed && parsed->is_object()) {
      return *parsed;
    }
  }
  refuse(field, fmt::format("must be a map, got {}", schema::describe(value)));
}

// Only the type is checked here; make_job has the text itself read when it builds the trigger.
std::optional<std::string> optional_time_text(const Json& value, std::string_view field) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) refuse(field, fmt::format("must be a time text \"YYYY-MM-DD HH:MM:SS\", got {}", schema::describe(value)));
  return text::to_valid_utf8(value.get_ref<const std::string&>());
}

Json optional_json(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

const date::time_zone* zone_named(const std::string& name) {
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    // Rethrown as TriggerError, the type that make_job catches and that Job::trigger promises its
    // callers.
    throw TriggerError(fmt::format("time zone \"{}\" is unknown to this system", name));
  }
}

std::optional<std::string> shown_time(const std::optional<std::string>& given, const date::time_zone* given_in,
                                      TimePoint anchor, const date::time_zone* display_zone) {
  if (!given) return std::nullopt;
  // Read in the zone it was given in, then written in the display zone: 09:00 given at UTC+2 shows
  // as 07:00 in UTC.
  return format_time(parse_time(Json(*given), given_in, "time", anchor), display_zone);
}

}  // namespace

Trigger Job::trigger() const {
  return Trigger::parse(trigger_type, trigger_args, optional_json(start_date), optional_json(end_date),
                        zone_named(time_zone), anchor);
}

JobFields Job::fields() const {
  // The values are matched by position, so they must follow the member order of JobFields; two
  // swapped Json values would still compile.
  return {title,        mode,       fixed_content,          trigger_type,          trigger_args,
          optional_json(fetch_module), fetch_args, optional_json(start_date), optional_json(end_date)};
}

Job make_job(const JobFields& fields, const date::time_zone* zone, TimePoint now) {
  Job job;
  job.title = required_text(fields.title, "title");
  job.mode = one_of(fields.mode, "mode", {"direct", "llm", "autonomous"});
  job.fixed_content = required_text(fields.fixed_content, "fixed_content");
  // The limit counts code points, not bytes: 4096 two-byte characters pass although they take 8192
  // bytes, and 4097 characters of any size are refused.
  if (const size_t length = text::code_point_count(job.fixed_content); length > MAX_TASK_TEXT_CHARACTERS) {
    refuse("fixed_content", fmt::format("{} characters, more than the {} a task's message or instruction may have",
                                        length, MAX_TASK_TEXT_CHARACTERS));
  }
  job.trigger_type = one_of(fields.trigger_type, "trigger_type", {"date", "interval", "cron"});
  job.trigger_args = map_or_map_text(fields.trigger_args, "trigger_args");
  // In the other modes fetch_module stays empty and fetch_args null, whatever the caller gave for
  // them.
  if (job.mode == "autonomous") {
    job.fetch_module = one_of(fields.fetch_module, "fetch_module", {"identity", "web_search"});
    if (*job.fetch_module == "identity") {
      job.fetch_args = "all";  // the identity is always fetched whole
    } else {
      job.fetch_args = map_or_map_text(fields.fetch_args, "fetch_args");
      // Called for its check alone; the result is dropped and the query stays as written. An
      // absent key is passed as null and so reported as "missing".
      required_text(job.fetch_args.contains("query") ? job.fetch_args["query"] : Json(), "fetch_args.query");
    }
  }
  job.start_date = optional_time_text(fields.start_date, "start_date");
  job.end_date = optional_time_text(fields.end_date, "end_date");
  job.time_zone = zone->name();
  job.anchor = now;
  try {
    // Builds the trigger only to find out whether it can be read. It uses the type, arguments,
    // dates, zone and anchor, so all of them must be set before this call.
    job.trigger();
  } catch (const TriggerError& e) {
    throw JobError(e.what());
  }
  return job;
}

Json to_record(const Job& job, const date::time_zone* display_zone) {
  // Looked up even when the task has no dates, so a zone the system no longer knows makes this
  // throw TriggerError for such a task too.
  const date::time_zone* given_in = zone_named(job.time_zone);
  Json record = Json::object();
  record["id"] = job.id;
  record["title"] = job.title;
  record["mode"] = job.mode;
  record["fixed_content"] = job.fixed_content;
  record["trigger_type"] = job.trigger_type;
  record["trigger_args"] = job.trigger_args;
  record["fetch_module"] = optional_json(job.fetch_module);
  record["fetch_args"] = job.fetch_args;
  record["start_date"] = optional_json(shown_time(job.start_date, given_in, job.anchor, display_zone));
  record["end_date"] = optional_json(shown_time(job.end_date, given_in, job.anchor, display_zone));
  record["next_run_time"] = job.next_run ? Json(format_time(*job.next_run, display_zone)) : Json(nullptr);
  return record;
}

}  // namespace kelvo::core::schedules
