#pragma once
// Bodies a fake model provider answers with, as the real one shapes them.
#include <string>

#include "kelvo/core/text/json.h"

namespace kelvo::testing {

// A chat completion whose first choice's message holds `content` (a text, or null).
std::string chat_completion(const Json& content);

}  // namespace kelvo::testing
