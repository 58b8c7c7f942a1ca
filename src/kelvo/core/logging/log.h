#pragma once
// The one logging facility. Every record goes to the sink that the program
// installed (its main, the service, a test); with none installed, to
// standard error at INFO (stderr_sink.h writes the line format). Safe to call
// from any thread; never throws. This module uses nothing above the files'
// descriptor helpers, so every other module may log.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/core/sync/mutex.h"
#include "kelvo/core/time/clock.h"

namespace kelvo::core::logging {

// SUCCESS sits between INFO and WARNING: completed deliveries and decisions.
enum class Level { Debug, Info, Success, Warning, Error };

// "DEBUG", "INFO", "SUCCESS", "WARNING", "ERROR".
std::string_view level_name(Level level);
// Accepts the five names in any letter case; nothing for anything else.
std::optional<Level> parse_level(std::string_view name);

// Where records go.
class Sink {
 public:
  virtual ~Sink() = default;
  // One record, from any thread, several at once. Must not throw.
  virtual void write(Level level, std::string_view message) = 0;
  // `text` with the keys that never appear in this sink's lines masked:
  // outside text is masked before it is cut (quoted() below), so no cut can
  // split one.
  virtual std::string masked(std::string_view text) const { return std::string(text); }
};

// Installs `sink` for as long as this lives; the one installed before comes
// back afterwards, so installations nest. While records are being written
// to it, ending an installation waits for them. Made and ended on one thread.
class Installation {
 public:
  explicit Installation(Sink& sink);
  ~Installation();
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

 private:
  Sink* previous_;
};

void log(Level level, std::string_view message);
inline void debug(std::string_view message) { log(Level::Debug, message); }
inline void info(std::string_view message) { log(Level::Info, message); }
inline void success(std::string_view message) { log(Level::Success, message); }
inline void warning(std::string_view message) { log(Level::Warning, message); }
inline void error(std::string_view message) { log(Level::Error, message); }

// How much of a text from outside a log line quotes.
inline constexpr std::size_t QUOTED_SENDER = 64;         // a sender, an X-Sender
inline constexpr std::size_t QUOTED_BODY = 200;          // a peer's or provider's body
inline constexpr std::size_t QUOTED_MODEL_ANSWER = 1000;  // a model's answer shown whole when it is short

// Text from outside (a sender, a model's answer, a peer's body) as a log
// line quotes it: every key of the installed sink masked, then cut to
// `code_points` with "..." after a cut. (The sink escapes control
// characters in every line.)
std::string quoted(std::string_view text, std::size_t code_points);
// The same without the cut, for a caller that cuts in its own way.
std::string masked(std::string_view text);
// A text a model may leave out, quoted: "None" (its text form) when absent.
std::string quoted_or_none(const std::optional<std::string>& text, std::size_t code_points = QUOTED_MODEL_ANSWER);

// Lets at most PER_SECOND records a second through from one kind of
// warning that a flood repeats (a stranger's messages, a full queue). The
// first record let through after some were held back is preceded by one
// line that counts them, and so is the end of the throttle.
class Throttle {
 public:
  static constexpr std::size_t PER_SECOND = 5;

  // `kind` names what is counted: "warnings about unauthorized senders".
  explicit Throttle(std::string kind, const time::Clock& clock = time::system_clock());
  ~Throttle();
  Throttle(const Throttle&) = delete;
  Throttle& operator=(const Throttle&) = delete;

  void log(Level level, std::string_view message) EXCLUDES(mutex_);

 private:
  void report_left_out() REQUIRES(mutex_);

  const std::string kind_;
  const time::Clock& clock_;
  sync::Mutex mutex_;
  time::TimePoint window_start_ GUARDED_BY(mutex_){};
  std::size_t in_window_ GUARDED_BY(mutex_) = 0;
  std::size_t left_out_ GUARDED_BY(mutex_) = 0;
  Level left_out_level_ GUARDED_BY(mutex_) = Level::Warning;
};

}  // namespace kelvo::core::logging
