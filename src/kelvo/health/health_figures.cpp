/*
 * Turns the health figures into JSON members and back, and words them as lines for a terminal.
 * Writing and reading share one set of member names, and both pass times through the same ISO
 * form, which drops fractions of a second. The printed lines are built from the smaller wording
 * functions, with the present time and the zone handed in by the caller. No state is kept between
 * calls.
 */
#include "kelvo/health/health_figures.h"

#include <date/date.h>
#include <fmt/format.h>

#include <sstream>

#include "kelvo/core/schedules/trigger.h"

namespace kelvo::health {
namespace {

// add_figures and figures_in both use these names; after a change to one, figures_in returns
// nothing for a body written under the old name.
constexpr const char* LAST_MESSAGE = "last_message_at";
constexpr const char* LAST_DELIVERY = "last_delivery_at";
constexpr const char* FAILED = "failed_deliveries_24h";
constexpr const char* UNDELIVERED = "undelivered_messages_24h";
constexpr const char* MISSED = "missed_reminders_24h";

// An absent time becomes an explicit null, not a missing member, because read_time refuses a body
// without the member.
Json time_member(const std::optional<TimePoint>& moment) { return moment ? Json(iso_time(*moment)) : Json(); }

// A time member: ISO text or null; false for anything else.
bool read_time(const Json& body, const char* name, std::optional<TimePoint>& into) {
  const auto found = body.find(name);
  if (found == body.end()) return false;
  // Leaves `into` as it was, which relies on figures_in passing a fresh, empty optional.
  if (found->is_null()) return true;
  if (!found->is_string()) return false;
  into = read_iso_time(found->get_ref<const std::string&>());
  return into.has_value();
}

bool read_count(const Json& body, const char* name, std::size_t& into) {
  const auto found = body.find(name);
  // Refuses negative numbers, fractions and even 3.0, so the conversion below cannot wrap a
  // negative count into a huge one.
  if (found == body.end() || !found->is_number_unsigned()) return false;
  into = found->get<std::size_t>();
  return true;
}

std::string counted(std::size_t count, const char* one, const char* many) {
  // Only 1 takes the singular: "1 try", "3 tries", and "0 tries" for zero.
  return fmt::format("{} {}", count, count == 1 ? one : many);
}

std::string when(const std::optional<TimePoint>& moment, TimePoint now, const date::time_zone* zone) {
  return moment ? moment_text(*moment, now, zone) : "none recorded";
}

}  // namespace

std::string failures_text(const HealthFigures& figures) {
  std::vector<std::string> parts;
  // A count of zero adds no part, so "none" appears only when both counts are zero.
  if (figures.failed_deliveries > 0) {
    parts.push_back(counted(figures.failed_deliveries, "try", "tries") + " the bridge did not take");
  }
  if (figures.undelivered > 0) parts.push_back(counted(figures.undelivered, "message", "messages") + " given up");
  return parts.empty() ? "none" : fmt::format("{}", fmt::join(parts, ", "));
}

void add_figures(Json& body, const HealthFigures& figures) {
  body[LAST_MESSAGE] = time_member(figures.last_message);
  body[LAST_DELIVERY] = time_member(figures.last_delivery);
  body[FAILED] = figures.failed_deliveries;
  body[UNDELIVERED] = figures.undelivered;
  body[MISSED] = figures.missed_reminders;
}

std::optional<HealthFigures> figures_in(const Json& body) {
  HealthFigures figures;
  // The object test must come first, as the reads after it search by member name. One unfit member
  // discards the whole body, so partly filled figures do not get out.
  if (!body.is_object() || !read_time(body, LAST_MESSAGE, figures.last_message) ||
      !read_time(body, LAST_DELIVERY, figures.last_delivery) || !read_count(body, FAILED, figures.failed_deliveries) ||
      !read_count(body, UNDELIVERED, figures.undelivered) || !read_count(body, MISSED, figures.missed_reminders)) {
    return std::nullopt;
  }
  return figures;
}

std::string moment_text(TimePoint moment, TimePoint now, const date::time_zone* zone) {
  // A moment ahead of `now`, as after the clock was set back, is shown as zero time ago rather
  // than as a negative duration.
  const auto ago = std::max(now - moment, TimePoint::duration::zero());
  return fmt::format("{} ({} ago)", core::schedules::format_time(moment, zone), core::schedules::duration_text(ago));
}

std::vector<std::string> health_lines(const HomeHealth& health, TimePoint now, const date::time_zone* zone) {
  // Without figures the source makes no difference: this single line is the whole answer.
  if (!health.figures) return {"Health: nothing recorded yet (kelvo serve keeps it in kelvo.db once it has run)"};
  std::vector<std::string> lines;
  if (health.source == Source::Database) {
    lines.push_back("Health, as kelvo.db last recorded it (no kelvo serve answered for this home):");
  }
  const HealthFigures& figures = *health.figures;
  lines.push_back("Last message from the owner: " + when(figures.last_message, now, zone));
  lines.push_back("Last reply delivered: " + when(figures.last_delivery, now, zone));
  lines.push_back("Failed deliveries in the last 24 h: " + failures_text(figures));
  lines.push_back("Missed reminders in the last 24 h: " +
                  (figures.missed_reminders == 0 ? std::string("none") : std::to_string(figures.missed_reminders)));
  return lines;
}

std::string iso_time(TimePoint moment) {
  // Without the floor, %T would print the fraction as well: 09:30:00.75 must come out as 09:30:00.
  // The offset can be fixed text because the time point counts in UTC.
  return date::format("%FT%T+00:00", std::chrono::floor<std::chrono::seconds>(moment));
}

std::optional<TimePoint> read_iso_time(std::string_view text) {
  std::istringstream in{std::string(text)};
  date::sys_seconds moment;
  in >> date::parse("%FT%T%Ez", moment);
  // Parsing stops after the offset, so the peek rejects trailing text such as "+00:00x". A failed
  // stream also peeks as end of file, so fail() has to be asked too. The offset is taken off:
  // 10:30:00+01:00 gives 09:30:00 UTC.
  if (in.fail() || in.peek() != std::char_traits<char>::eof()) return std::nullopt;
  return std::chrono::time_point_cast<TimePoint::duration>(moment);
}

}  // namespace kelvo::health
