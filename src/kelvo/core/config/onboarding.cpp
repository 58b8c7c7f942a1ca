/*
 * Collects the owner number, the API keys and two model names from flags or prompts and merges
 * them into the existing settings file. The file is read twice, as raw JSON to be edited and as
 * checked settings that supply the defaults. Answers change only the JSON in memory, which is
 * written after the last question, so input that ends early leaves the file as it was.
 */
#include "kelvo/core/config/onboarding.h"

#include <fmt/format.h>

#include <istream>
#include <ostream>
#include <sstream>

#include "kelvo/core/text/unicode.h"

namespace kelvo::core::config {
namespace {

struct Aborted {};

// Asks one question; an empty answer keeps `shown_default`'s value.
std::optional<std::string> ask(std::istream& in, std::ostream& out, const std::string& question,
                               const std::string& shown_default) {
  out << question;
  if (!shown_default.empty()) out << " [" << shown_default << "]";
  out << ": " << std::flush;
  std::string line;
  // Fails only when nothing at all could be read; a last line without a newline still counts as an
  // answer.
  if (!std::getline(in, line)) throw Aborted{};
  line = text::trim(line);
  if (line.empty()) return std::nullopt;
  return line;
}

std::string masked_list(const std::vector<std::string>& keys) {
  std::string shown;
  for (const auto& key : keys) shown += (shown.empty() ? "" : ", ") + mask_secret(key);
  return shown;
}

// The file's own values (not the environment's) are what onboarding offers and writes.
Environment file_only(const Environment& env) {
  // The two home variables pass through because the file is found by them; any other variable
  // looks unset, so a value from the environment is neither offered as a default nor copied into
  // the file.
  return [env](const std::string& name) -> std::optional<std::string> {
    if (name == "KELVO_HOME" || name == "HOME") return env(name);
    return std::nullopt;
  };
}

}  // namespace

int run_onboarding(const OnboardingAnswers& answers, const Environment& env, std::istream& in,
                   std::ostream& out, bool interactive) {
  const auto home = kelvo_home(env);
  Json document;
  Settings current;
  try {
    // Editing the document as read keeps the members that are not asked about, unknown ones
    // included.
    document = read_settings_file(settings_file(home));
    current = read_settings(file_only(env));
  } catch (const SettingsError& e) {
    out << e.what() << "\n";
    return 2;
  }

  auto settle_text = [&](const std::optional<std::string>& flag, const char* name, const std::string& question,
                         const std::string& value, bool secret) {
    std::optional<std::string> chosen = flag;
    if (!chosen && interactive) chosen = ask(in, out, question, secret ? mask_secret(value) : value);
    // Written only when given: a built-in default accepted with Enter stays out of the file, while
    // a flag holding an empty text does blank the setting.
    if (chosen) document[name] = *chosen;
    return chosen.value_or(value);
  };

  try {
    if (interactive) out << "Kelvo set-up. Press Enter to keep the value in brackets.\n";
    const std::string master =
        settle_text(answers.master_number, "MASTER_NUMBER", "Your WhatsApp number (the owner)", current.MASTER_NUMBER, false);
    std::vector<std::string> keys = answers.groq_keys;
    if (keys.empty() && interactive) {
      if (auto answer = ask(in, out, "Groq API keys, comma-separated", masked_list(current.GROQ_API_KEYS))) {
        keys = split_key_list(*answer);
      }
    }
    // An answer of only commas and blanks splits into no keys and so keeps the stored list.
    if (!keys.empty()) document["GROQ_API_KEYS"] = keys;
    settle_text(answers.tavily_key, "TAVILY_API_KEY", "Tavily API key (web search)", current.TAVILY_API_KEY, true);
    settle_text(answers.groq_model, "GROQ_MODEL", "Chat model", current.GROQ_MODEL, false);
    settle_text(answers.whisper_model, "WHISPER_MODEL", "Speech-to-text model", current.WHISPER_MODEL, false);

    write_settings_file(home, document);
    // Read back without the environment's overrides, so the summary shows what the file now holds.
    const Settings written = read_settings(file_only(env));
    out << "Settings written to " << settings_file(home).string() << "\n";
    out << "  Owner number:  " << (written.MASTER_NUMBER.empty() ? "(not set)" : written.MASTER_NUMBER) << "\n";
    out << "  Groq keys:     " << (written.GROQ_API_KEYS.empty() ? "(none)" : masked_list(written.GROQ_API_KEYS)) << "\n";
    out << "  Tavily key:    " << (written.TAVILY_API_KEY.empty() ? "(none)" : mask_secret(written.TAVILY_API_KEY)) << "\n";
    out << "  Models:        " << written.GROQ_MODEL << ", " << written.WHISPER_MODEL << "\n";
    if (text::keep_digits(master).empty()) {
      out << "Warning: the owner number holds no digit, so every sender will be refused.\n";
    }
    return 0;
  } catch (const Aborted&) {
    out << "\nOnboarding cancelled; nothing was changed.\n";
    return 1;
  } catch (const SettingsError& e) {
    out << e.what() << "\n";
    return 2;
  }
}

}  // namespace kelvo::core::config
