/*
 * Checks a trigger's JSON and answers when it fires next. Trigger::parse reads the bounds first,
 * since the interval rule starts from start_date, then builds the one rule that the type names;
 * next_fire_time looks at which rule is held and leaves the stepping to IntervalSchedule or
 * CronSchedule. A search does not change the trigger, so the caller carries the progress by
 * passing in the previous fire time. For cron, one more step keeps repeated wall times from firing
 * twice.
 */
#include "kelvo/core/schedules/trigger.h"

#include <fmt/format.h>

#include <array>
#include <variant>

#include "kelvo/core/schedules/cron_schedule.h"
#include "kelvo/core/schedules/time_in_zone.h"
#include "kelvo/core/schedules/trigger_interval.h"
#include "kelvo/core/schedules/trigger_text.h"
#include "kelvo/core/schedules/zone_rules.h"

namespace kelvo::core::schedules {

struct DateRule {
  TimePoint run_date;
};

struct Trigger::Rule {
  std::variant<DateRule, IntervalSchedule, CronSchedule> kind;
};

namespace {

// A TIME of the trigger: read as of `anchor`, and no later than LATEST_YEAR.
TimePoint bounded_time(const Json& value, const date::time_zone* zone, std::string_view field, TimePoint anchor) {
  const TimePoint time = parse_time(value, zone, field, anchor);
  if (!within_latest_year(time, ZoneRules::of(zone))) {
    throw TriggerError(fmt::format("{}: {} is after {}, the last year a task can be set in", field,
                                   quote_for_error(value.get_ref<const std::string&>()), LATEST_YEAR));
  }
  return time;
}

std::optional<TimePoint> optional_time(const Json& value, const date::time_zone* zone, std::string_view field,
                                       TimePoint anchor) {
  if (value.is_null()) return std::nullopt;
  return bounded_time(value, zone, field, anchor);
}

constexpr std::array<std::string_view, 1> DATE_KEYS = {"run_date"};

DateRule parse_date_rule(const Json& args, const date::time_zone* zone, TimePoint anchor) {
  // The keys are checked before run_date is looked up, so an unknown key is refused even next to a
  // valid run_date.
  for (const auto& [key, value] : args.items()) {
    if (key != "run_date") {
      throw unknown_key(key, "a date trigger", DATE_KEYS);
    }
  }
  const auto run_date = args.find("run_date");
  // Without one the scheduler would fire at once; a reminder needs its time.
  if (run_date == args.end() || run_date->is_null()) throw TriggerError("run_date: a date trigger needs one");
  return {bounded_time(*run_date, zone, "run_date", anchor)};
}

}  // namespace

Trigger Trigger::parse(std::string_view trigger_type, const Json& args, const Json& start_date, const Json& end_date,
                       const date::time_zone* zone, TimePoint anchor) {
  if (trigger_type != "date" && trigger_type != "interval" && trigger_type != "cron") {
    throw TriggerError(
        fmt::format("trigger_type: {} is not one of date, interval, cron", quote_for_error(trigger_type)));
  }
  if (!args.is_object()) throw TriggerError(fmt::format("trigger_args: expected a map, got {}", describe_json(args)));

  Trigger trigger;
  trigger.zone_ = &ZoneRules::of(zone);
  trigger.start_date_ = optional_time(start_date, zone, "start_date", anchor);
  trigger.end_date_ = optional_time(end_date, zone, "end_date", anchor);
  // Equal bounds pass: both are inclusive, so one moment is left.
  if (trigger.start_date_ && trigger.end_date_ && *trigger.end_date_ < *trigger.start_date_) {
    throw TriggerError("end_date: before start_date");
  }
  // A start_date before the anchor does not move the origin back. next_fire_time compares against
  // it to tell whether the first pass of a repeated time could have fired.
  trigger.origin_ = std::max(anchor, trigger.start_date_.value_or(anchor));
  if (trigger_type == "date") {
    trigger.rule_ = std::make_shared<const Rule>(Rule{parse_date_rule(args, zone, anchor)});
  } else if (trigger_type == "cron") {
    trigger.rule_ = std::make_shared<const Rule>(Rule{CronSchedule::parse(args)});
  } else {
    trigger.rule_ =
        std::make_shared<const Rule>(Rule{IntervalSchedule::parse(args, trigger.start_date_, anchor, *trigger.zone_)});
  }
  return trigger;
}

std::optional<TimePoint> Trigger::next_fire_time(std::optional<TimePoint> previous, TimePoint now) const {
  if (const auto* date_rule = std::get_if<DateRule>(&rule_->kind)) {
    const TimePoint run = date_rule->run_date;
    // Any previous fire time means the single run is done. now is not consulted, so a run_date
    // that has passed is still returned.
    if (previous || (start_date_ && run < *start_date_) || (end_date_ && run > *end_date_)) return std::nullopt;
    return run;
  }
  if (const auto* interval = std::get_if<IntervalSchedule>(&rule_->kind)) {
    const std::optional<TimePoint> fire = interval->next_fire_time(previous, now, end_date_, *zone_);
    return fire && within_latest_year(*fire, *zone_) ? fire : std::nullopt;
  }
  // A first search starts at now, or at start_date when that is later; a
  // following one just after the previous fire time, or at now when earlier.
  TimePoint from = start_date_ ? std::max(now, *start_date_) : now;
  if (previous) {
    const TimePoint after = *previous < TimePoint::max() ? *previous + std::chrono::microseconds{1} : *previous;
    from = std::min(now, after);
    // When now equals previous, the search could find the same fire time again, so it moves on by
    // one microsecond.
    if (from == *previous) from = after;
  }
  const CronSchedule& cron = std::get<CronSchedule>(rule_->kind);
  std::optional<TimePoint> fire = cron.first_match(from, end_date_, *zone_);
  // A repeated wall time fires once: its second pass is passed over where
  // the first came after the task was set and before this search (so it
  // fired then), unless the pattern takes every hour and fires in both.
  if (fire && !cron.takes_every_hour()) {
    if (const std::optional<SecondPass> pass = second_pass_at(*fire, *zone_)) {
      // Example: at 01:00 UTC clocks go back from 03:00 to 02:00, and a daily 02:30 fired at 00:30
      // UTC. If the search finds 01:30 UTC, its first pass is 00:30, before from, so the search
      // starts again an hour after from, at 01:30 plus one microsecond. A task set at 00:45 UTC
      // has a later origin and keeps 01:30.
      const TimePoint first_pass = *fire - pass->back;
      if (first_pass >= origin_ && first_pass < from) {
        // The cap at the end of the pass matters when from already lies inside it: from 01:20 UTC,
        // an hour more would skip the new wall times between 02:00 and 02:20 UTC.
        fire = cron.first_match(std::min(from + pass->back, pass->ends), end_date_, *zone_);
      }
    }
  }
  return fire && within_latest_year(*fire, *zone_) ? fire : std::nullopt;
}

std::optional<TimePoint> Trigger::start_date() const { return start_date_; }

std::optional<TimePoint> Trigger::end_date() const { return end_date_; }

std::optional<TimePoint> Trigger::run_date() const {
  if (const auto* date_rule = std::get_if<DateRule>(&rule_->kind)) return date_rule->run_date;
  return std::nullopt;
}

}  // namespace kelvo::core::schedules
