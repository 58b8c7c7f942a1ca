#pragma once
// `kelvo onboard`: asks for each setting and identity value (current value as
// the default) and stores the answers: the settings file atomically, the
// identity profile in kelvo.db. Answers given as flags are not asked; without
// a terminal nothing is asked and unanswered values stay as they are. Secrets
// are only ever shown masked. End of input aborts before any answer is stored,
// and a broken settings file or database is reported, never replaced.
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "kelvo/core/config/settings.h"

namespace kelvo::onboarding {

struct OnboardingAnswers {
  std::optional<std::string> master_number;
  std::vector<std::string> groq_keys;  // empty: not given
  std::optional<std::string> tavily_key;
  std::optional<std::string> groq_model;
  std::optional<std::string> whisper_model;
  std::optional<std::string> bot_name;
  std::optional<std::string> owner;
  std::optional<std::string> tone;
  std::optional<std::string> response_type;
};

// Returns the process exit status: 0 written, 1 aborted, 2 settings or database error.
int run_onboarding(const OnboardingAnswers& answers, const core::config::Environment& env, std::istream& in,
                   std::ostream& out, bool interactive);

}  // namespace kelvo::onboarding
