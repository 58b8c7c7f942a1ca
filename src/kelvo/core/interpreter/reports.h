#pragma once
// The two owner reports, sent as WhatsApp text (*bold*, _italic_, `mono`)
// without the model: the identity profile and the task board of scheduled
// jobs. Pure functions: they read their input only and call no service.
//
// Values are shown by their text form (text::to_text); keys become labels by
// text::to_label. The result is trimmed of white space at both ends and is
// always valid UTF-8 (bad bytes inside texts become U+FFFD).
//
// format_identity_report never fails for a profile map. format_schedules_report
// fails as a whole, with no partial text, for a job that is not a map, has no
// `id` or no `title`, or is a date, interval or cron job whose `trigger_args`
// is neither a map nor the JSON text of a map (text that is not JSON at all
// counts as no timing parameters). Both also fail when the argument itself is
// of the wrong kind (not a map, not a list). ReportError is all they throw.
#include <string>

#include "kelvo/core/status/status.h"
#include "kelvo/core/text/json.h"

namespace kelvo::core::interpreter {

// The text names the job (its place in the list, and its id when it has one)
// and the reason, e.g. "job 2 of 3 (id 7): trigger_args must be a map or the JSON
// text of a map for trigger_type cron, got the JSON text of array".
class ReportError : public Error {
 public:
  explicit ReportError(const std::string& message) : Error(Code::InvalidInput, message) {}
};

// "👤 *Identity Profile*\n\n", a line per core key (bot_name, owner, tone,
// response_type; "Not set" where missing), then "*Additional Info:*" and a
// "   › Label: value" line per other key, in the profile's order.
std::string format_identity_report(const Json& identity);

// The task board is one WhatsApp message of at most this many characters
// (WhatsApp takes 65,536; a longer one is cut or refused).
inline constexpr size_t SCHEDULES_REPORT_MAX_CHARACTERS = 4'000;
// A value longer than this (a title, a pattern) is shown cut, with "...".
inline constexpr size_t REPORT_VALUE_MAX_CHARACTERS = 200;

// "*Task Board — N Active Task(s)*" and a block per job in list order, or
// "*Task Board*\n\n_No active tasks found._" for an empty list. When the
// blocks would pass SCHEDULES_REPORT_MAX_CHARACTERS, the first ones that fit
// are shown, then a line that says how many more there are. Every job is
// checked, shown or not.
std::string format_schedules_report(const Json& jobs);

}  // namespace kelvo::core::interpreter
