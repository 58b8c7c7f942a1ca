/*
 * Turns records into single lines and writes them to standard error, either in the calling thread
 * or through a queue that a writer thread empties. write() filters by level, masks and formats
 * before it takes the queue's mutex, so threads format in parallel. One condition variable serves
 * the writer waiting for lines, loggers waiting for room and loggers waiting for a stop to finish.
 * The secrets have a lock of their own, released before the queue's is taken.
 */
#include "kelvo/core/logging/stderr_sink.h"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <ctime>

#include "kelvo/core/files/io.h"
#include "kelvo/core/text/secrets.h"
#include "kelvo/core/text/unicode.h"

namespace kelvo::core::logging {
namespace {

// One colour per Level in the order of the enum, since write() indexes by its value.
constexpr std::array<std::string_view, 5> COLOURS = {"\033[36m", "\033[1m", "\033[32m", "\033[33m", "\033[31m"};

// Control characters and bytes that are not UTF-8 as visible escapes.
std::string escaped(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  size_t at = 0;
  while (at < message.size()) {
    const auto byte = static_cast<unsigned char>(message[at]);
    // Printable ASCII is copied as it is; 0x7f (DEL) is left out of the range and ends up as
    // "\x7f" below.
    if (byte >= 0x20 && byte < 0x7f) {
      out += static_cast<char>(byte);
      ++at;
      continue;
    }
    if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte < 0x80) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      const size_t length = text::valid_sequence_length(message.substr(at));
      // Zero means that no valid UTF-8 sequence starts here. Only this one byte is escaped, so
      // reading resumes at the next: FF 41 becomes "\xffA".
      if (length == 0) {
        out += fmt::format("\\x{:02x}", byte);
        ++at;
        continue;
      }
      // C1 controls (U+0080..U+009F) are two bytes, C2 80..C2 9F.
      if (length == 2 && byte == 0xc2 && static_cast<unsigned char>(message[at + 1]) < 0xa0) {
        out += fmt::format("\\u{:04x}", static_cast<unsigned char>(message[at + 1]));
      } else {
        out.append(message.substr(at, length));
      }
      at += length;
      continue;
    }
    ++at;
  }
  return out;
}

// "2026-12-30 15:12:25" in the machine's zone; localtime_r takes a
// process-wide lock, so each thread asks it once a second.
std::string_view local_seconds(std::time_t seconds) {
  // The returned view points into this thread's buffer and holds until the thread asks for another
  // second, so callers use it at once.
  thread_local std::time_t cached_second = -1;
  thread_local std::array<char, 32> cached_text{};
  if (seconds != cached_second) {
    std::tm local{};
    localtime_r(&seconds, &local);
    std::strftime(cached_text.data(), cached_text.size(), "%Y-%m-%d %H:%M:%S", &local);
    cached_second = seconds;
  }
  return cached_text.data();
}

}  // namespace

std::string format_line(time::TimePoint when, Level level, std::string_view message) {
  const auto since_epoch = when.time_since_epoch();
  // floor() rounds down also before 1970, which keeps the milliseconds within 0 to 999: -0.25 s
  // gives second -1 and 750 ms.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds).count();
  return fmt::format("{}.{:03d} | {:<8} | {}", local_seconds(static_cast<std::time_t>(seconds.count())), millis,
                     level_name(level), escaped(message));
}

StderrSink::StderrSink(Level level, const time::Clock& clock)
    : clock_(clock), colour_(isatty(STDERR_FILENO) == 1), level_(level) {}

StderrSink::~StderrSink() { background(false); }

void StderrSink::set_level(Level level) { level_.store(level); }

void StderrSink::set_secrets(std::vector<std::string> secrets) {
  // Built before the lock is taken, so loggers wait only for the move.
  text::SecretMask mask(secrets);
  std::unique_lock lock(secrets_mutex_);
  secrets_ = std::move(mask);
}

std::string StderrSink::masked(std::string_view text) const {
  std::shared_lock lock(secrets_mutex_);
  return secrets_.apply(text);
}

void StderrSink::write(Level level, std::string_view message) {
  if (level < level_.load()) return;
  std::string line;
  if (colour_) line = COLOURS[static_cast<size_t>(level)];
  {
    std::shared_lock lock(secrets_mutex_);
    // Keys are masked in the raw message, before format_line() escapes it; a key holding an
    // escaped character would no longer match afterwards.
    line += format_line(clock_.now(), level, secrets_.empty() ? std::string(message) : secrets_.apply(message));
  }
  if (colour_) line += "\033[0m";
  line += '\n';
  {
    sync::Lock lock(mutex_);
    // While the writer drains at a stop, later lines wait for it, so none overtakes them.
    while (writing_in_background_ && stopping_) changed_.wait(lock.native());
    if (writing_in_background_) {
      while (pending_bytes_ >= MAX_PENDING_BYTES) changed_.wait(lock.native());
      // The limit is tested before the size is added, so a queue one byte below it still takes a
      // whole line, and a line longer than the limit can get in too.
      pending_bytes_ += line.size();
      pending_.push_back(std::move(line));  // no copy of what waits: the lock is held for moments only
      changed_.notify_all();
      return;
    }
  }
  files::write_all(STDERR_FILENO, line);  // one write: a record is never split
}

void StderrSink::background(bool on) {
  sync::Lock lock(mutex_);
  // Asking for the present state does nothing, so the destructor may call this for a sink that
  // never had a writer.
  if (on == writing_in_background_) return;
  if (on) {
    writing_in_background_ = true;
    stopping_ = false;
    writer_ = std::thread([this] { run_background(); });
    return;
  }
  stopping_ = true;
  changed_.notify_all();
  // The writer needs this mutex to take the remaining lines; joining with it held would deadlock.
  lock.unlock();
  writer_.join();  // it drains what waits
  lock.lock();
  // Cleared only after the join: until then write() sees a stop in progress and holds new lines
  // back, and afterwards it writes them directly.
  writing_in_background_ = false;
  stopping_ = false;
  changed_.notify_all();
}

void StderrSink::run_background() {
  sync::Lock lock(mutex_);
  while (true) {
    while (!stopping_ && pending_.empty()) changed_.wait(lock.native());
    if (pending_.empty()) return;  // stopping, and all written
    std::vector<std::string> lines;
    // The swap takes the whole queue in one step, so the slow write below runs without the lock.
    // The byte count restarts at zero, which lets loggers queue more lines while this batch goes
    // out.
    lines.swap(pending_);
    pending_bytes_ = 0;
    changed_.notify_all();
    lock.unlock();
    std::string batch;
    for (const auto& line : lines) batch += line;
    files::write_all(STDERR_FILENO, batch);
    lock.lock();
  }
}

}  // namespace kelvo::core::logging
