#include "kelvo/core/interpreter/reports.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "kelvo/core/identity/identity_store.h"
#include "kelvo/core/text/json_reader.h"
#include "kelvo/core/text/text_form.h"
#include "kelvo/core/text/unicode.h"

namespace kelvo::core::interpreter {
namespace {

// "   › ": the prefix of every item line.
constexpr std::string_view ITEM = "   \u203a ";
// " · "
constexpr std::string_view DOT = " \u00b7 ";

const Json* member(const Json& map, const std::string& key) {
  const auto found = map.find(key);
  return found == map.end() ? nullptr : &*found;
}

// The text form of a value, cut to REPORT_VALUE_MAX_CHARACTERS.
std::string shown(const Json& value) { return text::excerpt(text::to_text(value), REPORT_VALUE_MAX_CHARACTERS); }

// The text form of a value, or `absent` where there is none.
std::string shown_or(const Json* value, std::string_view absent) {
  return value ? shown(*value) : std::string(absent);
}

std::string listed(const std::vector<std::string>& parts, std::string_view separator) {
  return parts.empty() ? "N/A" : fmt::format("{}", fmt::join(parts, separator));
}

// "1 days  2 hours": the units that are set, largest first.
std::string interval_parts(const Json& t_args) {
  std::vector<std::string> parts;
  for (const std::string unit : {"weeks", "days", "hours", "minutes", "seconds"}) {
    const Json* value = member(t_args, unit);
    if (value && !text::is_blank(*value)) parts.push_back(shown(*value) + " " + unit);
  }
  return listed(parts, "  ");
}

// "day_of_week=mon-fri, hour=17": every field that is not null, zero included.
std::string cron_parts(const Json& t_args) {
  std::vector<std::string> parts;
  for (const std::string field : {"day_of_week", "hour", "minute", "day", "month"}) {
    const Json* value = member(t_args, field);
    if (value && !value->is_null()) parts.push_back(field + "=" + shown(*value));
  }
  return listed(parts, ", ");
}

[[noreturn]] void fail(const std::string& job_name, const std::string& reason) {
  throw ReportError(job_name + ": " + reason);
}

// The registry may hand over the timing parameters as stored JSON text; text
// that does not read as JSON counts as no parameters.
Json timing_parameters(const Json& raw_args) {
  if (!raw_args.is_string()) return raw_args;
  auto parsed = text::try_read_json(raw_args.get_ref<const std::string&>());
  return parsed ? std::move(*parsed) : Json::object();
}

// "⏳ One-time · Runs at: `...`" and its siblings, without the item prefix.
std::string trigger_description(const Json& trigger_type, const Json& raw_args, const std::string& job_name) {
  const Json t_args = timing_parameters(raw_args);
  if (trigger_type != "date" && trigger_type != "interval" && trigger_type != "cron") {
    return fmt::format("\u2753 Unknown{}Args: `{}`", DOT, shown(t_args));
  }
  if (!t_args.is_object()) {
    fail(job_name, fmt::format("trigger_args must be a map or the JSON text of a map for trigger_type {}, got {}{}",
                               trigger_type.get_ref<const std::string&>(),
                               raw_args.is_string() ? "the JSON text of " : "", t_args.type_name()));
  }
  if (trigger_type == "date") {
    return fmt::format("\u23f3 One-time{}Runs at: `{}`", DOT, shown_or(member(t_args, "run_date"), "N/A"));
  }
  if (trigger_type == "interval") return fmt::format("\U0001f501 Repeating{}Every: `{}`", DOT, interval_parts(t_args));
  return fmt::format("\U0001f4c5 Calendar-based{}Pattern: `{}`", DOT, cron_parts(t_args));
}

// The lines of one job and the empty line after them.
std::string job_block(const Json& job, size_t place, size_t count) {
  std::string job_name = fmt::format("job {} of {}", place, count);
  if (!job.is_object()) fail(job_name, fmt::format("not a map but {}", job.type_name()));
  const Json* id = member(job, "id");
  if (!id) fail(job_name, "no id");
  job_name += " (id " + text::excerpt(text::to_text(*id), 40) + ")";
  const Json* title = member(job, "title");
  if (!title) fail(job_name, "no title");

  const Json* trigger_type = member(job, "trigger_type");
  const Json* raw_args = member(job, "trigger_args");
  const Json* end_date = member(job, "end_date");
  const Json* fetch_module = member(job, "fetch_module");

  std::string out = fmt::format("*{}.* {}\n", shown(*id), shown(*title));
  out += fmt::format(
      "{}{}\n", ITEM,
      trigger_description(trigger_type ? *trigger_type : Json("unknown"), raw_args ? *raw_args : Json("{}"), job_name));
  out += fmt::format("{}Next: `{}`{}Ends: `{}`\n", ITEM, shown_or(member(job, "next_run_time"), "N/A"), DOT,
                     end_date && !text::is_blank(*end_date) ? shown(*end_date) : "No end date");
  if (fetch_module && !text::is_blank(*fetch_module))
    out += fmt::format("{}Fetches from: `{}`\n", ITEM, shown(*fetch_module));
  out += "\n";
  return out;
}

}  // namespace

std::string format_identity_report(const Json& identity) {
  if (!identity.is_object()) {
    throw ReportError(fmt::format("the identity profile must be a map, got {}", identity.type_name()));
  }
  std::string out = "\U0001f464 *Identity Profile*\n\n";
  for (const std::string_view key : identity::CORE_KEYS) {
    out += fmt::format("*{}:* {}\n", text::to_label(key), shown_or(member(identity, std::string(key)), "Not set"));
  }
  bool has_custom_fields = false;
  for (const auto& [key, value] : identity.items()) {
    if (identity::is_core_key(key)) continue;
    if (!has_custom_fields) out += "\n*Additional Info:*\n";
    has_custom_fields = true;
    out += fmt::format("{}{}: {}\n", ITEM, text::to_label(key), text::to_text(value));
  }
  // Trimming also replaces bad bytes from the values with U+FFFD; every
  // fixed text next to a value is ASCII, so none can merge with them.
  return text::trim(out);
}

std::string format_schedules_report(const Json& jobs) {
  if (!jobs.is_array()) throw ReportError(fmt::format("the job list must be a list, got {}", jobs.type_name()));
  if (jobs.empty()) return "*Task Board*\n\n_No active tasks found._";
  std::vector<std::string> blocks;
  for (size_t i = 0; i < jobs.size(); ++i) blocks.push_back(job_block(jobs[i], i + 1, jobs.size()));

  std::string out = fmt::format("*Task Board \u2014 {} Active Task(s)*\n\n", jobs.size());
  const auto more = [](size_t count) { return fmt::format("_\u2026and {} more task(s): ask me about them._", count); };
  // Room is kept for the line that counts what is left out; a value is at
  // most REPORT_VALUE_MAX_CHARACTERS, so the first block always fits.
  size_t length = text::code_point_count(out);
  const size_t room = SCHEDULES_REPORT_MAX_CHARACTERS - text::code_point_count(more(jobs.size()));
  size_t shown_blocks = 0;
  for (const std::string& block : blocks) {
    const size_t block_length = text::code_point_count(block);
    const bool last = shown_blocks + 1 == blocks.size();
    if (length + block_length > (last ? SCHEDULES_REPORT_MAX_CHARACTERS : room)) break;
    out += block;
    length += block_length;
    ++shown_blocks;
  }
  if (shown_blocks < blocks.size()) out += more(blocks.size() - shown_blocks);
  return text::trim(out);
}

}  // namespace kelvo::core::interpreter
