#pragma once
// The sink of the program: one line per record on standard error,
//   "2026-12-30 15:12:25.123 | SUCCESS  | message"
// in the local time of the machine, colour only on a terminal. In every line
// each key given to set_secrets() is masked (text::SecretMask), and every
// control character is written as a visible escape ("\n", "\r", "\t",
// "\x1b", "\u009b"), as is every byte that is not UTF-8, so no record spans
// lines or drives the terminal, whatever text from outside it quotes.
//
// Lines go out with one write each, in order; with background(true) they go
// in batches from a thread of its own (the service, where many threads log
// at once), every one written by the time background(false) or the
// destructor returns. A flood beyond MAX_PENDING_BYTES slows the loggers
// down; nothing is dropped.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kelvo/core/logging/log.h"
#include "kelvo/core/sync/mutex.h"
#include "kelvo/core/text/secrets.h"
#include "kelvo/core/time/clock.h"

namespace kelvo::core::logging {

// The finished line for a record at `when`, without the newline and colour.
std::string format_line(time::TimePoint when, Level level, std::string_view message);

class StderrSink final : public Sink {
 public:
  static constexpr std::size_t MAX_PENDING_BYTES = 4u << 20;

  explicit StderrSink(Level level = Level::Info, const time::Clock& clock = time::system_clock());
  ~StderrSink() override;
  StderrSink(const StderrSink&) = delete;
  StderrSink& operator=(const StderrSink&) = delete;

  // Records below `level` are not written.
  void set_level(Level level);
  void set_secrets(std::vector<std::string> secrets);
  void background(bool on) EXCLUDES(mutex_);

  void write(Level level, std::string_view message) override EXCLUDES(mutex_);
  std::string masked(std::string_view text) const override;

 private:
  void run_background() EXCLUDES(mutex_);

  const time::Clock& clock_;
  const bool colour_;
  std::atomic<Level> level_;
  mutable std::shared_mutex secrets_mutex_;
  text::SecretMask secrets_;

  sync::Mutex mutex_;  // the pending lines and the writer thread
  std::condition_variable changed_;
  std::vector<std::string> pending_ GUARDED_BY(mutex_);
  std::size_t pending_bytes_ GUARDED_BY(mutex_) = 0;
  bool writing_in_background_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;  // the writer drains and ends
  std::thread writer_;
};

}  // namespace kelvo::core::logging
