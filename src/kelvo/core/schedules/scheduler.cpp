#include "kelvo/core/schedules/scheduler.h"

#include <fmt/format.h>

#include "kelvo/core/logging/log.h"

namespace kelvo::core::schedules {
namespace {

using std::chrono::microseconds;

// When a database failure stops a round, the next one is tried this much later.
constexpr std::chrono::minutes RETRY_AFTER_FAILURE{1};
// With nothing scheduled, the thread still wakes once a day; no work is done then.
constexpr std::chrono::hours LONGEST_SLEEP{24};
// Later than this, a firing gets a note in the log.
constexpr std::chrono::seconds NOTED_LATENESS{1};

// "2 h 13 min", "12 min 5 s", "40 s".
std::string duration_text(microseconds delay) {
  const auto total = std::chrono::duration_cast<std::chrono::seconds>(delay).count();
  const auto days = total / 86400, hours = total % 86400 / 3600, minutes = total % 3600 / 60, seconds = total % 60;
  if (days > 0) return fmt::format("{} d {} h", days, hours);
  if (hours > 0) return fmt::format("{} h {} min", hours, minutes);
  if (minutes > 0) return fmt::format("{} min {} s", minutes, seconds);
  return fmt::format("{} s", seconds);
}

std::string named(const Job& job) { return fmt::format("Task {} ({})", job.id, job.title); }

}  // namespace

Scheduler::Scheduler(ScheduleRegistry& registry, Deliver deliver)
    : registry_(registry), deliver_(std::move(deliver)) {
  registry_.on_change([this] {
    std::lock_guard lock(mutex_);
    changed_ = true;
    wake_.notify_all();
  });
}

Scheduler::~Scheduler() {
  stop();
  registry_.on_change(nullptr);
}

void Scheduler::start() {
  if (thread_.joinable()) return;
  stopping_ = false;
  thread_ = std::thread([this] { run(); });
}

void Scheduler::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void Scheduler::run() {
  const time::Clock& clock = registry_.clock();
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    changed_ = false;
    lock.unlock();
    TimePoint wake_at = clock.now() + LONGEST_SLEEP;
    try {
      fire_due();
      if (const auto earliest = registry_.earliest_next_run()) wake_at = std::min(wake_at, *earliest);
    } catch (const std::exception& e) {
      logging::error(fmt::format("Scheduler: {}; trying again in a minute", e.what()));
      wake_at = clock.now() + RETRY_AFTER_FAILURE;
    } catch (...) {
      logging::error("Scheduler: an unexpected failure; trying again in a minute");
      wake_at = clock.now() + RETRY_AFTER_FAILURE;
    }
    lock.lock();
    if (stopping_ || changed_) continue;
    clock.wait_until(wake_, lock, wake_at);
  }
}

void Scheduler::fire_due() {
  for (const Job& job : registry_.due_jobs(registry_.clock().now())) {
    if (stopping_) return;
    handle(job);
  }
}

void Scheduler::handle(const Job& job) {
  const time::Clock& clock = registry_.clock();
  const date::time_zone* zone = registry_.zone();
  const Trigger trigger = job.trigger();
  const TimePoint now = clock.now();
  const TimePoint due = *job.next_run;
  const bool repeats = job.trigger_type != "date";

  // The run to fire now: the one that was due, else the latest missed run
  // still inside the grace time; several missed runs fire once.
  std::optional<TimePoint> run_time;
  bool coalesced = false;
  if (now - due <= MISFIRE_GRACE) {
    run_time = due;
    const auto following = repeats ? trigger.next_fire_time(due, now) : std::nullopt;
    coalesced = following && *following <= now;
  } else if (repeats) {
    const auto recent = trigger.next_fire_time(std::nullopt, now - MISFIRE_GRACE);
    if (recent && *recent <= now) {
      run_time = recent;
      coalesced = true;
    }
  }

  const auto run = std::make_pair(job.id, due);
  if (fired_unstored_.count(run) > 0) {
    // Fired already; only storing its next run is left to do.
  } else if (!run_time) {
    logging::warning(fmt::format("{} missed its run at {} by {}; skipped, as it is more than {} late", named(job),
                                 format_time(due, zone), duration_text(now - due), duration_text(MISFIRE_GRACE)));
  } else {
    if (coalesced || now - *run_time >= NOTED_LATENESS) {
      logging::info(fmt::format("{} was due at {}, {} ago: firing it once now{}", named(job), format_time(due, zone),
                                duration_text(now - due), coalesced ? " (the missed runs are coalesced)" : ""));
    }
    fire(job);
  }
  fired_unstored_.insert(run);

  const auto next = repeats ? trigger.next_fire_time(std::nullopt, clock.now() + microseconds(1)) : std::nullopt;
  if (!next) logging::info(fmt::format("{} has no further run and is removed", named(job)));
  registry_.reschedule(job, next);
  fired_unstored_.erase(run);
}

void Scheduler::fire(const Job& job) {
  logging::info(fmt::format("⏰ Firing {} in mode {}", named(job), job.mode));
  Status delivered;
  try {
    delivered = deliver_(job);
  } catch (const std::exception& e) {
    delivered = Status::internal(e.what());
  } catch (...) {
    delivered = Status::internal("an unexpected failure");
  }
  if (!delivered.ok()) logging::error(fmt::format("{} was not delivered: {}", named(job), delivered.message()));
}

}  // namespace kelvo::core::schedules
