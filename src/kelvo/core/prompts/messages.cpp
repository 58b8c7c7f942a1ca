#include "kelvo/core/prompts/messages.h"

#include "kelvo/core/text/text_form.h"

namespace kelvo::core::prompts {

const std::string COMPLEX_TASK_MESSAGE =
    "I apologize, Sir, but this task appears to be too complex for me to handle in one go.\n"
    "Could you please simplify your request?";

const std::string PAST_TIME_ERROR_MESSAGE =
    "I apologize, {owner}, but I cannot schedule a task for a time that has already passed.";

const std::string FIRST_MESSAGE_TEMPLATE =
    "🔋 *Powered up, {owner}.*\n"
    "\n"
    "{bot_name} reporting in. I've been set to _{tone}_ tone.\n"
    "\n"
    "At your service.";

const std::string STORAGE_FAILED_MESSAGE =
    "I could not save your message, {owner}: my storage is failing. Please try again in a while.";
const std::string VOICE_NOT_UNDERSTOOD_MESSAGE =
    "I could not make out your voice note, Boss. Please try again or type it.";

const std::string NO_KEYS_REPLY =
    "Please configure a Groq API key to start chatting. Run \"kelvo onboard\" to set it up.";
const std::string NO_KEYS_THOUGHT = "No API keys";
const std::string ALL_KEYS_FAILED_REPLY =
    "I am currently unable to connect to my language engine. Please try again shortly.";
const std::string ALL_KEYS_FAILED_THOUGHT = "All API keys failed";

std::string owner_name(const Json& identity) {
  return identity.contains("owner") ? text::to_text(identity["owner"]) : "Boss";
}

std::string for_owner(std::string_view text, const Json& identity) {
  return fill_placeholders(text, {{"owner", owner_name(identity)}});
}

std::string fill_placeholders(std::string_view text,
                              const std::vector<std::pair<std::string, std::string>>& values) {
  std::string filled;
  filled.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t open = text.find('{', pos);
    if (open == std::string_view::npos) break;
    filled.append(text, pos, open - pos);
    const size_t close = text.find('}', open + 1);
    const std::string* value = nullptr;
    if (close != std::string_view::npos) {
      const std::string_view name = text.substr(open + 1, close - open - 1);
      for (const auto& [key, replacement] : values) {
        if (key == name) {
          value = &replacement;
          break;
        }
      }
    }
    if (value != nullptr) {
      filled += *value;
      pos = close + 1;
    } else {
      // Not one of ours: keep the brace and look again from the next character,
      // so "{{owner}" still finds the "{owner}" inside it.
      filled += '{';
      pos = open + 1;
    }
  }
  filled.append(text, pos);
  return filled;
}

}  // namespace kelvo::core::prompts
