#pragma once
// While alive, receives every record of every level in place of standard
// error, for tests that assert on what was logged. Captures nest: the newest
// one receives. Thread safe.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/core/logging/log.h"
#include "kelvo/core/text/secrets.h"

namespace kelvo::testing {

struct LogRecord {
  core::logging::Level level;
  std::string message;
};

class LogCapture final : public core::logging::Sink {
 public:
  // `secrets` play the configured keys: quoted() masks them.
  explicit LogCapture(std::vector<std::string> secrets = {});
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  // Messages of one level, in order.
  std::vector<std::string> messages(core::logging::Level level) const;
  // True when some record of that level contains the text.
  bool contains(core::logging::Level level, std::string_view text) const;

  void write(core::logging::Level level, std::string_view message) override;
  std::string masked(std::string_view text) const override { return secrets_.apply(text); }

 private:
  const core::text::SecretMask secrets_;
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
  core::logging::Installation installation_{*this};  // last: records can arrive once it is made
};

}  // namespace kelvo::testing
