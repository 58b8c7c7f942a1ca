#pragma once
// Internal to the templates module: the texts that close the assembled
// prompts. They have no name of their own outside this module; each exists
// only as the last piece of one prompt. Each begins with two line breaks.
#include <string_view>

namespace kelvo::core::prompts::pieces {

extern const std::string_view IDENTITY_OUTPUT_CONTRACT;
extern const std::string_view SCHEDULES_OUTPUT_CONTRACT;
extern const std::string_view WEB_SEARCH_OUTPUT_CONTRACT;
extern const std::string_view SUMMARIZER_INPUT_OUTPUT;

}  // namespace kelvo::core::prompts::pieces
