#pragma once
// `kelvo onboard`: asks for each setting (current value as the default) and
// writes the settings file atomically. Answers given as flags are not asked;
// without a terminal nothing is asked and unanswered settings keep their value.
// Secrets are only ever shown masked. End of input aborts and writes nothing.
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "kelvo/core/config/settings.h"

namespace kelvo::core::config {

struct OnboardingAnswers {
  std::optional<std::string> master_number;
  std::vector<std::string> groq_keys;  // empty: not given
  std::optional<std::string> tavily_key;
  std::optional<std::string> groq_model;
  std::optional<std::string> whisper_model;
};

// Returns the process exit status: 0 written, 1 aborted, 2 settings error.
int run_onboarding(const OnboardingAnswers& answers, const Environment& env, std::istream& in,
                   std::ostream& out, bool interactive);

}  // namespace kelvo::core::config
