#pragma once
// The fixed replies the assistant sends without asking the model, and the one
// helper that fills their single-brace placeholders.
//
// The texts are constants built at load and never change. Placeholders are a
// name in single braces ({owner}, {bot_name}, {tone}); the texts hold no other
// braces.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo/core/text/json.h"

namespace kelvo::core::prompts {

// Sent unchanged when the worker loop has used all its turns (two lines; it
// says "Sir" and has no placeholder).
extern const std::string COMPLEX_TASK_MESSAGE;
// Sent when the registry refuses a schedule whose time has passed; {owner} is
// the identity's "owner" value, or "Boss" when the identity has none.
extern const std::string PAST_TIME_ERROR_MESSAGE;
// A greeting with {owner}, {bot_name} and {tone} from the identity.
extern const std::string FIRST_MESSAGE_TEMPLATE;

// Sent when a run cannot store what it must (the disk is full, the database
// fails): the run ends there. {owner}, as in PAST_TIME_ERROR_MESSAGE.
extern const std::string STORAGE_FAILED_MESSAGE;
// Sent when a voice note cannot be turned into text.
extern const std::string VOICE_NOT_UNDERSTOOD_MESSAGE;

// Sent when no model can be asked: no Groq key is configured, or every key
// failed. Each goes with the thought that stands for it in the worker's plan.
extern const std::string NO_KEYS_REPLY;
extern const std::string NO_KEYS_THOUGHT;
extern const std::string ALL_KEYS_FAILED_REPLY;
extern const std::string ALL_KEYS_FAILED_THOUGHT;

// How the fixed replies address the owner: the identity's "owner" value in
// its text form, or "Boss" when the identity has none.
std::string owner_name(const Json& identity);

// `text` with its {owner} filled by owner_name(identity).
std::string for_owner(std::string_view text, const Json& identity);

// Replaces every "{name}" whose name is given in `values` by its value, in one
// pass from left to right: a value is never searched again, so a value that
// itself holds "{owner}" stays as it is. Every other brace, unknown names
// included, is copied unchanged. When a name is given twice, the first wins.
std::string fill_placeholders(std::string_view text,
                              const std::vector<std::pair<std::string, std::string>>& values);

}  // namespace kelvo::core::prompts
