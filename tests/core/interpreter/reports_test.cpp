/*
 * Checks the two texts built from stored data, the identity profile and the task board, by
 * comparing them with the exact expected output. Each report has a worked example written out in
 * full and a table of rows that vary one thing at a time through a parameterized suite. The task
 * rows are completed to a whole job before they are rendered, while the failing rows go in as
 * complete lists and are matched against the error text. The last tests cover the length limit of
 * one message and input of the wrong kind.
 */
#include "kelvo/core/interpreter/reports.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kelvo/core/text/unicode.h"

namespace kelvo::core::interpreter {
namespace {

// One row of a table. What input holds depends on the suite: a profile, the fields that a row adds
// to a basic job, or a whole job list for the failures, where expected is the error text.
struct Case {
  const char* name;
  Json input;
  std::string expected;
};
// GoogleTest finds this by argument lookup and prints the row's name; without it a failure would
// show the bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
// GoogleTest accepts only letters, digits and underscores here, and the names must be unique
// within a table.
std::string case_name(const testing::TestParamInfo<Case>& info) { return info.param.name; }

// --- Identity report ---

TEST(IdentityReport, WorkedExample) {
  // The response type is missing, which shows as "Not set", and age is not a core field, so it
  // moves to the additional part. The expected text spells its symbols as UTF-8 bytes, independent
  // of how the source is read.
  const Json profile = Json::parse(R"({"bot_name": "Kelvo", "owner": "Boss", "tone": "Professional", "age": 22})");
  EXPECT_EQ(format_identity_report(profile),
            "\xF0\x9F\x91\xA4 *Identity Profile*\n"
            "\n"
            "*Bot Name:* Kelvo\n"
            "*Owner:* Boss\n"
            "*Tone:* Professional\n"
            "*Response Type:* Not set\n"
            "\n"
            "*Additional Info:*\n"
            "   \xE2\x80\xBA Age: 22");
}

// Shares its name with the plain tests. The rows are registered as Table/IdentityReport, which
// keeps the two suites apart.
class IdentityReport : public testing::TestWithParam<Case> {};

TEST_P(IdentityReport, Renders) { EXPECT_EQ(format_identity_report(GetParam().input), GetParam().expected); }

// Ends without a newline, as the report itself does; rows with custom fields add the blank line
// themselves.
const std::string CORE_LINES = "👤 *Identity Profile*\n\n*Bot Name:* K\n*Owner:* O\n*Tone:* T\n*Response Type:* R";

// A missing core key reads "Not set", a null one "None", and an empty one stays empty. Labels turn
// underscores into spaces and capitalize each run of letters, even after a digit:
// favorite_color2go becomes "Favorite Color2Go". A sequence cut short is replaced as a whole, so
// the two stray bytes after "K" give a single U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    Table, IdentityReport,
    testing::Values(
        Case{"only_core_keys", Json::parse(R"({"bot_name": "K", "owner": "O", "tone": "T", "response_type": "R"})"),
             CORE_LINES},
        Case{"empty_profile", Json::object(),
             "👤 *Identity Profile*\n\n*Bot Name:* Not set\n*Owner:* Not set\n*Tone:* Not set\n"
             "*Response Type:* Not set"},
        // The final trim takes the space after the last label's colon.
        Case{"empty_response_type_trimmed", Json::parse(R"({"response_type": ""})"),
             "👤 *Identity Profile*\n\n*Bot Name:* Not set\n*Owner:* Not set\n*Tone:* Not set\n*Response Type:*"},
        // Custom fields keep the profile's order, wherever the core keys sit.
        Case{"custom_fields_in_profile_order",
             Json::parse(R"({"zeta": "z", "bot_name": "K", "owner": "O", "favorite_color2go": ["a", 1],
                             "tone": "T", "response_type": "R", "alpha": null})"),
             CORE_LINES + "\n\n*Additional Info:*\n   › Zeta: z\n   › Favorite Color2Go: ['a', 1]\n   › Alpha: None"},
        Case{"null_core_value_is_none", Json::parse(R"({"bot_name": null, "owner": true, "tone": 1.5})"),
             "👤 *Identity Profile*\n\n*Bot Name:* None\n*Owner:* True\n*Tone:* 1.5\n*Response Type:* Not set"},
        Case{"bad_bytes_replaced", Json{{"bot_name", "K\xe2\x80"}, {"ci\xff_ty", "Ro\xc3"}},
             "👤 *Identity Profile*\n\n*Bot Name:* K\uFFFD\n*Owner:* Not set\n*Tone:* Not set\n"
             "*Response Type:* Not set\n\n*Additional Info:*\n   › Ci\uFFFD Ty: Ro\uFFFD"}),
    case_name);

// --- Task board ---

TEST(SchedulesReport, WorkedExample) {
  // Job 3 has no end date, and job 5 has no next run either, so both fallbacks appear. Only job 5
  // names a fetch module, and only it gets the fourth line.
  const Json jobs = Json::parse(R"([
      {"id": 3, "title": "Hydration Nudge", "trigger_type": "interval", "trigger_args": {"hours": 1},
       "next_run_time": "2026-04-18 10:00:00"},
      {"id": 5, "title": "Daily AI Briefing", "trigger_type": "cron", "trigger_args": {"hour": 7, "minute": 0},
       "fetch_module": "web_search"}])");
  EXPECT_EQ(format_schedules_report(jobs),
            "*Task Board \xE2\x80\x94 2 Active Task(s)*\n"
            "\n"
            "*3.* Hydration Nudge\n"
            "   \xE2\x80\xBA \xF0\x9F\x94\x81 Repeating \xC2\xB7 Every: `1 hours`\n"
            "   \xE2\x80\xBA Next: `2026-04-18 10:00:00` \xC2\xB7 Ends: `No end date`\n"
            "\n"
            "*5.* Daily AI Briefing\n"
            "   \xE2\x80\xBA \xF0\x9F\x93\x85 Calendar-based \xC2\xB7 Pattern: `hour=7, minute=0`\n"
            "   \xE2\x80\xBA Next: `N/A` \xC2\xB7 Ends: `No end date`\n"
            "   \xE2\x80\xBA Fetches from: `web_search`");
}

// With nothing to count, the header drops the dash and the number instead of reading "0 Active
// Task(s)".
TEST(SchedulesReport, EmptyListHasNoCount) {
  EXPECT_EQ(format_schedules_report(Json::array()), "*Task Board*\n\n_No active tasks found._");
}

// One job {"id": 1, "title": "T"} plus the row's fields; the expected text is
// what follows the header, which must read 1 Active Task(s).
class SchedulesReport : public testing::TestWithParam<Case> {};

TEST_P(SchedulesReport, RendersOneJob) {
  // The row's fields are laid over this basic job, so a row can also replace the id or the title,
  // as id_text_title_null does.
  Json job = {{"id", 1}, {"title", "T"}};
  job.update(GetParam().input);
  EXPECT_EQ(format_schedules_report(Json::array({job})), "*Task Board — 1 Active Task(s)*\n\n" + GetParam().expected);
}

// The closing line of a job with neither next_run_time nor end_date. A row that sets one of them
// to something other than empty text writes the line out itself.
const std::string NO_RUN = "\n   › Next: `N/A` · Ends: `No end date`";

// Builds a row from the trigger alone and wraps the expected line in the title and closing lines.
// Since args is any Json, a row can pass a map or a string holding JSON text.
Case trigger(const char* name, const char* type, Json args, const std::string& line) {
  return Case{name, {{"trigger_type", type}, {"trigger_args", std::move(args)}}, "*1.* T\n   › " + line + NO_RUN};
}

// Intervals leave out values that are zero, null, false or empty, but cron leaves out only nulls,
// because minute=0 is a real setting. Text that is not JSON, or is nested 600 levels deep, counts
// as no parameters. A next run that is null shows "None", while a missing one shows "N/A".
INSTANTIATE_TEST_SUITE_P(
    Table, SchedulesReport,
    testing::Values(
        trigger("date", "date", {{"run_date", "2026-04-18 10:00:00"}}, "⏳ One-time · Runs at: `2026-04-18 10:00:00`"),
        trigger("date_without_run_date", "date", Json::object(), "⏳ One-time · Runs at: `N/A`"),
        trigger("interval_zero_minutes_skipped", "interval", {{"minutes", 0}, {"seconds", 30}},
                "🔁 Repeating · Every: `30 seconds`"),
        trigger("interval_blank_values_skipped", "interval",
                Json::parse(R"({"weeks": false, "days": null, "hours": "", "minutes": 0.0, "seconds": 1.5})"),
                "🔁 Repeating · Every: `1.5 seconds`"),
        trigger("interval_empty", "interval", Json::object(), "🔁 Repeating · Every: `N/A`"),
        trigger("interval_units_largest_first_two_spaces", "interval", {{"hours", 2}, {"days", 1}},
                "🔁 Repeating · Every: `1 days  2 hours`"),
        trigger("cron_zero_shown", "cron", {{"minute", 0}}, "📅 Calendar-based · Pattern: `minute=0`"),
        trigger("cron_all_null", "cron", {{"hour", nullptr}, {"minute", nullptr}}, "📅 Calendar-based · Pattern: `N/A`"),
        trigger(
            "cron_fields_in_fixed_order", "cron",
            Json::parse(R"({"second": 5, "month": 1, "day": 2, "minute": 3, "hour": 17, "day_of_week": "mon-fri"})"),
            "📅 Calendar-based · Pattern: `day_of_week=mon-fri, hour=17, minute=3, day=2, month=1`"),
        trigger("type_compared_exactly", "Cron", {{"hour", 9}, {"minute", 0}},
                "❓ Unknown · Args: `{'hour': 9, 'minute': 0}`"),
        // Timing parameters stored as JSON text.
        trigger("args_as_json_text", "interval", "{\"hours\": 1}", "🔁 Repeating · Every: `1 hours`"),
        trigger("args_not_json_are_none", "cron", "every morning", "📅 Calendar-based · Pattern: `N/A`"),
        trigger("args_not_json_unknown_type", "weekly", "{oops", "❓ Unknown · Args: `{}`"),
        trigger("args_nested_too_deep_are_none", "cron", std::string(600, '[') + std::string(600, ']'),
                "📅 Calendar-based · Pattern: `N/A`"),
        // An unknown type shows whatever the parameters are, and never fails.
        trigger("unknown_type_any_args", "weekly", "[1, \"a\"]", "❓ Unknown · Args: `[1, 'a']`"),
        Case{"no_trigger_fields", Json::object(), "*1.* T\n   › ❓ Unknown · Args: `{}`" + NO_RUN},
        Case{"next_run_null_and_end_date_set",
             Json::parse(R"({"trigger_type": "date", "next_run_time": null, "end_date": "2026-12-31 23:59:59"})"),
             "*1.* T\n   › ⏳ One-time · Runs at: `N/A`\n   › Next: `None` · Ends: `2026-12-31 23:59:59`"},
        Case{"empty_end_date_and_fetch_module",
             Json::parse(R"({"trigger_type": "date", "end_date": "", "fetch_module": ""})"),
             "*1.* T\n   › ⏳ One-time · Runs at: `N/A`" + NO_RUN},
        Case{"fetch_module_line", Json::parse(R"({"trigger_type": "date", "fetch_module": "identity"})"),
             "*1.* T\n   › ⏳ One-time · Runs at: `N/A`" + NO_RUN + "\n   › Fetches from: `identity`"},
        // id and title are shown by their text form, whatever their kind.
        Case{"id_text_title_null", Json::parse(R"({"id": "7", "title": null})"),
             "*7.* None\n   › ❓ Unknown · Args: `{}`" + NO_RUN},
        Case{"bad_bytes_replaced",
             Json{{"title", "Nudge\xe2\x80"}, {"trigger_type", "date"}, {"trigger_args", {{"run_date", "\xff"}}}},
             "*1.* Nudge\uFFFD\n   › ⏳ One-time · Runs at: `\uFFFD`" + NO_RUN}),
    case_name);

// The whole board fails, even when other jobs are fine; the text says which
// job and why.
class SchedulesReportFails : public testing::TestWithParam<Case> {};

TEST_P(SchedulesReportFails, NamingTheJob) {
  try {
    const std::string text = format_schedules_report(GetParam().input);
    // Reached only if nothing was thrown; the report that came back is put into the failure
    // message.
    ADD_FAILURE() << "returned " << text;
  } catch (const ReportError& error) {
    EXPECT_EQ(std::string(error.what()), GetParam().expected);
  }
}

// The rows append the trigger type and the kind that was found, as in "date, got number".
const std::string ARGS_NOT_A_MAP = "trigger_args must be a map or the JSON text of a map for trigger_type ";

// Puts a valid job in front, so the error has to point at "job 2 of 2" and the good job must not
// lead to a partial board.
Json after_good_job(Json job) {
  return Json::array({{{"id", 1}, {"title", "Fine"}, {"trigger_type", "date"}}, std::move(job)});
}

// The id is checked before the title, and once known it is named in the error, cut to 40
// characters plus "..." if longer. Text that parses to a list is an error for date, interval and
// cron, unlike text that is not JSON at all, which the table above accepts as no parameters.
INSTANTIATE_TEST_SUITE_P(
    Table, SchedulesReportFails,
    testing::Values(
        Case{"missing_id", after_good_job({{"title", "T"}}), "job 2 of 2: no id"},
        Case{"missing_title", after_good_job({{"id", 7}}), "job 2 of 2 (id 7): no title"},
        Case{"date_args_number",
             after_good_job({{"id", 7}, {"title", "T"}, {"trigger_type", "date"}, {"trigger_args", 5}}),
             "job 2 of 2 (id 7): " + ARGS_NOT_A_MAP + "date, got number"},
        Case{"interval_args_text_of_list",
             after_good_job({{"id", 7}, {"title", "T"}, {"trigger_type", "interval"}, {"trigger_args", "[1, 2]"}}),
             "job 2 of 2 (id 7): " + ARGS_NOT_A_MAP + "interval, got the JSON text of array"},
        Case{"cron_args_text_of_list",
             after_good_job({{"id", "x"}, {"title", "T"}, {"trigger_type", "cron"}, {"trigger_args", "[]"}}),
             "job 2 of 2 (id x): " + ARGS_NOT_A_MAP + "cron, got the JSON text of array"},
        Case{"cron_args_null",
             after_good_job({{"id", 7}, {"title", "T"}, {"trigger_type", "cron"}, {"trigger_args", nullptr}}),
             "job 2 of 2 (id 7): " + ARGS_NOT_A_MAP + "cron, got null"},
        Case{"job_not_a_map", after_good_job("oops"), "job 2 of 2: not a map but string"},
        Case{"long_id_cut", after_good_job({{"id", std::string(100, '9')}}),
             "job 2 of 2 (id " + std::string(40, '9') + "...): no title"},
        Case{"list_expected", Json::object(), "the job list must be a list, got object"}),
    case_name);

// More tasks than one message holds: the first that fit, in order, and how
// many more there are; a value too long for a message is cut.
TEST(SchedulesReport, FitsInOneMessage) {
  const auto job = [](int id, const std::string& title) {
    return Json{{"id", id},          {"title", title},       {"trigger_type", "interval"}, {"trigger_args", {{"hours", 1}}},
                {"end_date", nullptr}, {"next_run_time", "2026-04-18 11:30:00"}};
  };
  Json jobs = Json::array();
  for (int id = 1; id <= 1'001; ++id) jobs.push_back(job(id, "Water \u00e9 " + std::to_string(id)));
  const std::string report = format_schedules_report(jobs);
  EXPECT_LE(text::code_point_count(report), SCHEDULES_REPORT_MAX_CHARACTERS);
  // rfind from position 0 tests how the report begins. The header gives the full 1001, not the
  // number of jobs shown.
  EXPECT_EQ(report.rfind("*Task Board \u2014 1001 Active Task(s)*\n\n*1.* Water \u00e9 1\n", 0), 0u);
  // Counts jobs from 1 upward until one is missing, so a gap ends the count.
  int shown = 0;
  while (report.find(fmt::format("*{}.* Water \u00e9 {}\n", shown + 1, shown + 1)) != std::string::npos) ++shown;
  // Rules out a report that meets the limit by showing hardly anything.
  EXPECT_GT(shown, 20);
  // If 50 jobs are shown, number 51 ended the loop, and this makes sure that 52 was not squeezed
  // in after the gap.
  EXPECT_EQ(report.find(fmt::format("*{}.*", shown + 2)), std::string::npos) << "the first ones, in order";
  // Shown and announced jobs must add up to the total: with 50 shown, the line has to say 951
  // more.
  EXPECT_TRUE(report.ends_with(fmt::format("\n\n_\u2026and {} more task(s): ask me about them._", 1'001 - shown)))
      << report.substr(report.size() - 200);

  // A list that fits has no such line; one long value is cut.
  const std::string long_title(100'000, 'x');
  // Here a single title is far longer than a message. The value is cut and marked with "...", so
  // the job is still shown and nothing is reported as left out.
  const std::string one = format_schedules_report(Json::array({job(7, long_title)}));
  EXPECT_LE(text::code_point_count(one), SCHEDULES_REPORT_MAX_CHARACTERS);
  EXPECT_NE(one.find("*7.* " + long_title.substr(0, REPORT_VALUE_MAX_CHARACTERS) + "...\n"), std::string::npos);
  EXPECT_EQ(one.find("more task(s)"), std::string::npos);

  // Every job is still checked, shown or not.
  jobs.push_back(Json{{"id", 1'002}});
  // The job just added has no title and stands last, far behind the ones that fit, yet the whole
  // report must fail because of it.
  EXPECT_THROW(format_schedules_report(jobs), ReportError);
}

// A list holding a core key's name is still not a profile and must be refused, not shown with its
// fields as "Not set".
TEST(IdentityReport, ProfileMustBeAMap) {
  EXPECT_THROW(format_identity_report(Json::array({"bot_name"})), ReportError);
}

}  // namespace
}  // namespace kelvo::core::interpreter
