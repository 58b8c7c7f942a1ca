#pragma once
// The console of the process for onboarding: standard input, output and
// error; the prompts go to standard error, with the questions. On a
// terminal, a secret line is typed without echo, and Ctrl-C while a line is
// being typed restores the echo, says `cancelled` (that nothing was changed)
// and ends the process with status 1.
#include <string_view>

#include "kelvo/onboarding/onboarding.h"

namespace kelvo::onboarding {

Console process_console(std::string_view cancelled = "Onboarding cancelled; nothing was changed.");

}  // namespace kelvo::onboarding
