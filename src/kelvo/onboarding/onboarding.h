#pragma once
// `kelvo onboard`: asks for each setting and identity value (current value as
// the default) and stores the answers: the settings file atomically, the
// identity profile in kelvo.db. Answers given as flags are not asked; without
// a terminal nothing is asked, the flags alone are used, and one line on the
// error stream says so. End of input aborts before any answer is stored, and
// a broken settings file or database is reported, never replaced.
//
// Flags and typed answers are read alike: trimmed, blank meaning "not given",
// `--groq-key` a comma-separated list that may be repeated (blank items
// dropped). Text that is not UTF-8 is refused with one line naming it, except
// identity text, which is stored with U+FFFD for the bad bytes (and said so).
// Secrets are only ever shown masked, and typed without echo on a terminal.
// Normal output goes to `out`, every error and warning to `err`.
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "kelvo/core/config/settings.h"

namespace kelvo::onboarding {

// The flags as given on the command line, unchecked. (Every member has its
// default spelled out, so a designated initializer may leave any out.)
struct OnboardingAnswers {
  std::optional<std::string> master_number = std::nullopt;
  std::vector<std::string> groq_keys = {};  // each a comma-separated list; empty: not given
  std::optional<std::string> tavily_key = std::nullopt;
  std::optional<std::string> groq_model = std::nullopt;
  std::optional<std::string> whisper_model = std::nullopt;
  std::optional<std::string> bot_name = std::nullopt;
  std::optional<std::string> owner = std::nullopt;
  std::optional<std::string> tone = std::nullopt;
  std::optional<std::string> response_type = std::nullopt;
};

// Where onboarding talks with the user.
struct Console {
  // Shows `prompt`, then reads one typed line without its line break;
  // nothing at end of input. For a `secret` line the echo is off before the
  // prompt shows, so nothing typed after it can appear.
  std::function<std::optional<std::string>(const std::string& prompt, bool secret)> read_line;
  std::ostream& out;  // questions and the summary
  std::ostream& err;  // errors, warnings, the note that nothing is asked
  bool interactive;   // whether to ask at all (a terminal on standard input)
};

// Returns the process exit status: 0 written, 1 cancelled, 2 bad input (a
// flag, an answer, the settings file or the database).
int run_onboarding(const OnboardingAnswers& answers, const core::config::Environment& env, const Console& console);

}  // namespace kelvo::onboarding
