#include "kelvo/onboarding/onboarding.h"

#include <istream>
#include <ostream>

#include "kelvo/core/identity/identity_store.h"
#include "kelvo/core/storage/database.h"
#include "kelvo/core/text/secrets.h"
#include "kelvo/core/text/text_form.h"
#include "kelvo/core/text/unicode.h"

namespace kelvo::onboarding {
namespace {

namespace config = core::config;
namespace text = core::text;

struct Aborted {};

// Asks one question; an empty answer keeps the value in brackets.
std::optional<std::string> ask(std::istream& in, std::ostream& out, const std::string& question,
                               const std::string& shown_default) {
  out << question;
  if (!shown_default.empty()) out << " [" << shown_default << "]";
  out << ": " << std::flush;
  std::string line;
  if (!std::getline(in, line)) throw Aborted{};
  line = text::trim(line);
  if (line.empty()) return std::nullopt;
  return line;
}

std::string masked_list(const std::vector<std::string>& keys) {
  std::string shown;
  for (const auto& key : keys) shown += (shown.empty() ? "" : ", ") + text::mask_secret(key);
  return shown;
}

// The file's own values (not the environment's) are what onboarding offers and writes.
config::Environment file_only(const config::Environment& env) {
  return [env](const std::string& name) -> std::optional<std::string> {
    if (name == "KELVO_HOME" || name == "HOME") return env(name);
    return std::nullopt;
  };
}

class Session {
 public:
  Session(std::istream& in, std::ostream& out, bool interactive) : in_(in), out_(out), interactive_(interactive) {}

  // The flag's answer, else the typed one (when interactive), else nothing.
  std::optional<std::string> settle(const std::optional<std::string>& flag, const std::string& question,
                                    const std::string& shown_default) {
    if (flag || !interactive_) return flag;
    return ask(in_, out_, question, shown_default);
  }

  std::vector<std::string> settle_keys(const std::vector<std::string>& flag, const std::vector<std::string>& current) {
    if (!flag.empty() || !interactive_) return flag;
    const auto answer = ask(in_, out_, "Groq API keys, comma-separated", masked_list(current));
    return answer ? config::split_key_list(*answer) : std::vector<std::string>{};
  }

 private:
  std::istream& in_;
  std::ostream& out_;
  bool interactive_;
};

}  // namespace

int run_onboarding(const OnboardingAnswers& answers, const config::Environment& env, std::istream& in,
                   std::ostream& out, bool interactive) {
  const auto home = config::kelvo_home(env);
  try {
    Json document = config::read_settings_file(config::settings_file(home));
    const config::Settings current = config::settings_from(document, file_only(env));
    core::storage::Database database(core::storage::database_file(home));
    core::identity::IdentityStore identity(database);
    const Json profile = identity.get_identity();

    Session session(in, out, interactive);
    if (interactive) out << "Kelvo set-up. Press Enter to keep the value in brackets.\n";
    auto setting = [&](const std::optional<std::string>& flag, const char* name, const std::string& question,
                       const std::string& value, bool secret) {
      if (auto chosen = session.settle(flag, question, secret ? text::mask_secret(value) : value)) {
        document[name] = *chosen;
      }
    };
    setting(answers.master_number, "MASTER_NUMBER", "Your WhatsApp number (the owner)", current.MASTER_NUMBER, false);
    if (auto keys = session.settle_keys(answers.groq_keys, current.GROQ_API_KEYS); !keys.empty()) {
      document["GROQ_API_KEYS"] = keys;
    }
    setting(answers.tavily_key, "TAVILY_API_KEY", "Tavily API key (web search)", current.TAVILY_API_KEY, true);
    setting(answers.groq_model, "GROQ_MODEL", "Chat model", current.GROQ_MODEL, false);
    setting(answers.whisper_model, "WHISPER_MODEL", "Speech-to-text model", current.WHISPER_MODEL, false);

    Json identity_updates = Json::object();
    auto identity_value = [&](const std::optional<std::string>& flag, const char* key, const std::string& question) {
      const std::string shown = profile.contains(key) ? text::to_text(profile[key]) : "";
      if (auto chosen = session.settle(flag, question, shown)) identity_updates[key] = *chosen;
    };
    identity_value(answers.bot_name, "bot_name", "The assistant's name");
    identity_value(answers.owner, "owner", "How it should address you");
    identity_value(answers.tone, "tone", "Its tone (e.g. Professional, Friendly, Casual)");
    identity_value(answers.response_type, "response_type", "Its answers (e.g. Concise, Detailed)");

    // Everything is asked before anything is written.
    config::write_settings_file(home, document);
    identity.update_identity(identity_updates);

    const config::Settings written = config::read_settings(file_only(env));
    const Json who = identity.get_identity();
    out << "Settings written to " << config::settings_file(home).string() << "\n";
    out << "  Owner number:  " << (written.MASTER_NUMBER.empty() ? "(not set)" : written.MASTER_NUMBER) << "\n";
    out << "  Groq keys:     " << (written.GROQ_API_KEYS.empty() ? "(none)" : masked_list(written.GROQ_API_KEYS)) << "\n";
    out << "  Tavily key:    "
        << (written.TAVILY_API_KEY.empty() ? "(none)" : text::mask_secret(written.TAVILY_API_KEY)) << "\n";
    out << "  Models:        " << written.GROQ_MODEL << ", " << written.WHISPER_MODEL << "\n";
    out << "  Identity:      " << text::to_text(who["bot_name"]) << " speaking to " << text::to_text(who["owner"])
        << ", " << text::to_text(who["tone"]) << ", " << text::to_text(who["response_type"]) << "\n";
    if (text::keep_digits(written.MASTER_NUMBER).empty()) {
      out << "Warning: the owner number holds no digit, so every sender will be refused.\n";
    }
    return 0;
  } catch (const Aborted&) {
    out << "\nOnboarding cancelled; nothing was changed.\n";
    return 1;
  } catch (const config::SettingsError& e) {
    out << e.what() << "\n";
    return 2;
  } catch (const core::storage::DatabaseError& e) {
    out << e.what() << "\n";
    return 2;
  }
}

}  // namespace kelvo::onboarding
