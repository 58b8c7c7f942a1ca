#include "kelvo/core/schedules/scheduler.h"

#include <fmt/format.h>

#include "kelvo/core/logging/log.h"

namespace kelvo::core::schedules {
namespace {

namespace sync = core::sync;

using std::chrono::microseconds;

// When a database failure stops a round, the next one is tried this much later.
constexpr std::chrono::minutes RETRY_AFTER_FAILURE{1};
// With nothing scheduled, the thread still wakes once a day; no work is done then.
constexpr std::chrono::hours LONGEST_SLEEP{24};
// Later than this, a firing gets a note in the log.
constexpr std::chrono::seconds NOTED_LATENESS{1};

// What a delivery step threw, as its failure: the steps are any functions,
// and nothing they throw may end the thread.
template <class Step>
auto guarded(Step&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const Error& e) {
    return e.status();
  } catch (const std::exception& e) {
    return Status::internal(e.what());
  } catch (...) {
    return Status::internal("an unexpected failure");
  }
}

std::string named(const Job& job) {
  return fmt::format("Task {} ({})", job.id, logging::quoted(job.title, logging::QUOTED_SENDER));
}

}  // namespace

Scheduler::Scheduler(ScheduleRegistry& registry, Delivery delivery)
    : registry_(registry), delivery_(std::move(delivery)) {
  registry_.on_change([this] {
    sync::Lock lock(mutex_);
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
    sync::Lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void Scheduler::run() {
  const time::Clock& clock = registry_.clock();
  sync::Lock lock(mutex_);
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
    // A stop cut a firing short and left its run due: no round until the
    // stop comes (or a change), else the run is fired again at once.
    if (std::exchange(cut_short_, false)) wake_at = clock.now() + LONGEST_SLEEP;
    lock.lock();
    if (stopping_ || changed_) continue;
    clock.wait_until(wake_, lock.native(), wake_at);
  }
}

void Scheduler::fire_due() {
  for (const Job& job : registry_.due_jobs(registry_.clock().now())) {
    if (stopping_ || cut_short_) return;
    handle(job);
  }
}

void Scheduler::handle(Job job) {
  const time::Clock& clock = registry_.clock();
  const date::time_zone* zone = registry_.zone();
  const TimePoint now = clock.now();
  const TimePoint due = *job.next_run;
  const Trigger trigger = job.trigger();
  bool fire_it = false;

  if (handled_unstored_.count({job.id, due}) > 0) {
    // Handled already; only storing its next run is left to do.
  } else if (job.sending) {
    logging::warning(fmt::format("{}: the service ended while its message due at {} was on its way to the bridge; "
                                 "it is not sent again",
                                 named(job), format_time(due, zone)));
  } else if (job.attempts > 0) {
    if (now - due > RETRY_WINDOW + RETRY_SLACK) {
      return failed(job, trigger, job.attempts, Status::unavailable("the service was down for the rest of the hour"));
    }
    fire_it = true;
  } else {
    // The run to fire now: the one that was due, else the latest missed run
    // still inside the grace time; several missed runs fire once.
    const bool repeats = job.trigger_type != "date";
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
    if (!run_time) {
      logging::warning(fmt::format("{} missed its run at {} by {}; skipped, as it is more than {} late", named(job),
                                   format_time(due, zone), duration_text(now - due), duration_text(MISFIRE_GRACE)));
      if (delivery_.skipped) delivery_.skipped(job, due);
    } else {
      if (coalesced || now - *run_time >= NOTED_LATENESS) {
        logging::info(fmt::format("{} was due at {}, {} ago: firing it once now{}", named(job), format_time(due, zone),
                                  duration_text(now - due), coalesced ? " (the missed runs are coalesced)" : ""));
      }
      if (*run_time != due) {
        // A later run fires: it is the task's run from now on, so that its
        // retries and its giving up count from it.
        registry_.reschedule(job, run_time);
        job.next_run = run_time;
      }
      fire_it = true;
    }
  }
  if (fire_it) {
    Status why;
    const Fired fired = fire(job, why);
    if (fired == Fired::MaybeSent) return;  // stopping: the mark says the rest
    if (fired == Fired::Unsent) {
      cut_short_ = true;  // stopping: the run stays as it is, for the next start
      return;
    }
    if (fired == Fired::Failed) return failed(job, trigger, job.attempts + 1, why);
  }
  finished(job, trigger);
}

Scheduler::Fired Scheduler::fire(const Job& job, Status& why) {
  logging::info(fmt::format("⏰ Firing {} in mode {}{}", named(job), job.mode,
                            job.attempts > 0 ? fmt::format(" (attempt {})", job.attempts + 1) : ""));
  const Result<std::string> text = guarded([&] { return delivery_.compose(job); });
  if (!text.ok()) {
    why = text.status();
    return why.code() == Code::Cancelled ? Fired::Unsent : Fired::Failed;
  }
  registry_.mark_sending(job);  // unguarded: a database failure ends the round, as everywhere
  why = guarded([&] { return delivery_.send(job, *text); });
  if (why.ok()) return Fired::Delivered;
  return why.code() == Code::Cancelled ? Fired::MaybeSent : Fired::Failed;
}

// A run not delivered after `attempts` attempts: tried again after the next
// delay while it is inside the window (the last try at its end), else given
// up. Only a party that could not be reached is worth trying again.
void Scheduler::failed(const Job& job, const Trigger& trigger, int attempts, const Status& why) {
  const TimePoint now = registry_.clock().now();
  const TimePoint due = *job.next_run;
  const TimePoint window_end = due + RETRY_WINDOW;
  if (why.code() == Code::Unavailable && now < window_end) {
    const auto delay = RETRY_DELAYS[std::min<size_t>(static_cast<size_t>(attempts) - 1, RETRY_DELAYS.size() - 1)];
    const TimePoint retry_at = std::min(now + std::chrono::duration_cast<microseconds>(delay), window_end);
    logging::warning(fmt::format("{} was not delivered: {}; trying again at {}", named(job), why.message(),
                                 format_time(retry_at, registry_.zone())));
    registry_.retry_later(job, attempts, retry_at);
    return;
  }
  logging::error(fmt::format("{} was not delivered: {}; given up after {} attempt{}", named(job), why.message(),
                             attempts, attempts == 1 ? "" : "s"));
  try {
    if (delivery_.gave_up) delivery_.gave_up(job, due, why);
  } catch (const std::exception& e) {
    logging::error(fmt::format("{}: the missed reminder cannot be noted for the owner: {}", named(job), e.what()));
  }
  finished(job, trigger);
}

// The run was delivered or given up: its next run is stored. Until it is
// (the database may refuse), the run is not fired again.
void Scheduler::finished(const Job& job, const Trigger& trigger) {
  const auto run = std::make_pair(job.id, *job.next_run);
  handled_unstored_.insert(run);
  const auto next = job.trigger_type != "date"
                        ? trigger.next_fire_time(std::nullopt, registry_.clock().now() + microseconds(1))
                        : std::nullopt;
  if (!next) logging::info(fmt::format("{} has no further run and is removed", named(job)));
  registry_.reschedule(job, next);
  handled_unstored_.erase(run);
}

}  // namespace kelvo::core::schedules
