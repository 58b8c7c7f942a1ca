// Any bytes as a trigger a model could describe: {"trigger_type",
// "trigger_args", "start_date", "end_date"}, or any other JSON tried as the
// trigger_args of every type. Parsing may refuse only with TriggerError, and
// each fire time must come back: a cron or date one inside the bounds, a cron
// one never before the moment asked from, none after the last year, and each
// written and read back in UTC to the same second.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "kelvo/core/schedules/trigger.h"
#include "kelvo/core/text/json_reader.h"

namespace {

using kelvo::Json;
using kelvo::core::schedules::TimePoint;
using kelvo::core::schedules::Trigger;
using kelvo::core::schedules::TriggerError;

constexpr std::array<std::string_view, 4> ZONES = {"UTC", "Europe/London", "America/New_York", "Europe/Dublin"};

std::optional<Trigger> parsed(std::string_view type, const Json& args, const Json& start, const Json& end,
                              const date::time_zone* zone, TimePoint anchor) {
  try {
    return Trigger::parse(type, args, start, end, zone, anchor);
  } catch (const TriggerError&) {
    return std::nullopt;
  }
}

void check_round_trip(TimePoint fire) {
  using kelvo::core::schedules::format_time;
  using kelvo::core::schedules::parse_time;
  const TimePoint first = date::sys_days{date::year{1} / 1 / 1};
  const TimePoint end = date::sys_days{date::year{10000} / 1 / 1};
  if (fire < first || fire >= end) return;
  if (parse_time(Json(format_time(fire, nullptr)), nullptr, "fire") != date::floor<std::chrono::seconds>(fire)) {
    std::abort();
  }
}

void run(std::string_view type, const Json& args, const Json& start, const Json& end, const date::time_zone* zone) {
  const TimePoint anchor = date::sys_days{date::year{2026} / 4 / 18} + std::chrono::hours{10};
  const std::optional<Trigger> trigger = parsed(type, args, start, end, zone, anchor);
  if (!trigger) return;
  std::optional<TimePoint> previous;
  TimePoint now = anchor;
  for (int i = 0; i < 4; ++i) {
    const std::optional<TimePoint> fire = trigger->next_fire_time(previous, now);
    if (!fire) return;
    if (type != "interval") {
      if (trigger->end_date() && *fire > *trigger->end_date()) std::abort();
      if (trigger->start_date() && *fire < *trigger->start_date()) std::abort();
    }
    if (type == "cron" && (*fire < now || (previous && *fire <= *previous))) std::abort();
    // Never after the last year, whatever the zone's offset.
    if (*fire >= date::sys_days{date::year{kelvo::core::schedules::LATEST_YEAR + 1} / 1 / 2}) std::abort();
    check_round_trip(*fire);
    previous = fire;
    now = *fire;
  }
}

const Json& member(const Json& map, const char* key) {
  static const Json absent;
  const auto found = map.find(key);
  return found == map.end() ? absent : *found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::optional<Json> value =
      kelvo::core::text::try_read_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  const date::time_zone* zone = date::locate_zone(ZONES[size % ZONES.size()]);
  if (value->is_object() && value->contains("trigger_type")) {
    const Json& type = member(*value, "trigger_type");
    run(type.is_string() ? std::string_view(type.get_ref<const std::string&>()) : "", member(*value, "trigger_args"),
        member(*value, "start_date"), member(*value, "end_date"), zone);
  } else {
    for (const std::string_view type : {"date", "interval", "cron"}) run(type, *value, Json(), Json(), zone);
  }
  return 0;
}
