#pragma once
// `kelvo onboard`: asks for each setting and identity value (current value as
// the default) and stores the answers: the settings file atomically, the
// identity profile in kelvo.db. Answers given as flags are not asked, and
// when flags answer every question nothing at all is said about asking;
// without a terminal nothing is asked, the flags alone are used, and one line
// on the error stream says so. End of input aborts before any answer is
// stored, and a broken settings file or database is reported, never replaced.
// An owner number with fewer than 7 digits is refused with the reason: as a
// flag (exit 2, nothing changed), or typed (asked again). Once written, a
// `kelvo serve` answering on the configured port is told about in one line:
// it keeps the settings it started with until it is restarted.
//
// Flags and typed answers are read alike: trimmed, blank meaning "not given",
// `--groq-key` a comma-separated list that may be repeated (blank items
// dropped). Text that is not UTF-8 is refused with one line naming it, except
// identity text, which is stored with U+FFFD for the bad bytes (and said so).
// Secrets are only ever shown masked, and typed without echo on a terminal.
// The summary goes to `out`; questions, errors and warnings to `err`, so a
// redirected standard output never swallows a question.
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "kelvo/core/config/settings.h"
#include "kelvo/core/http/http_client.h"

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
  std::ostream& out;  // the summary and the restart advice
  std::ostream& err;  // the questions' heading, errors, warnings, the note that nothing is asked
  bool interactive;   // whether to ask at all (a terminal on standard input)
};

// Returns the process exit status: 0 written, 1 cancelled, 2 bad input (a
// flag, an answer, the settings file or the database).
// `http` asks a running kelvo serve whether it must be restarted.
int run_onboarding(const OnboardingAnswers& answers, const core::config::Environment& env,
                   const core::http::HttpClient& http, const Console& console);

}  // namespace kelvo::onboarding
