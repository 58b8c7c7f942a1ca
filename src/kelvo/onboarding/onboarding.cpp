/*
 * Settles each setting and identity value from a flag, a typed answer or what is stored, then
 * saves the result. run_onboarding has take_flags check the flags before it reads the settings
 * file and the profile, and then has Session ask for what is still open. Answers gather in the
 * settings document and in a separate identity object, and both are saved after the last question.
 * No answer travels as an empty optional or list and leaves the stored value alone. Bad input and
 * end of input are thrown as Error and become the exit status at the end of run_onboarding.
 */
#include "kelvo/onboarding/onboarding.h"

#include <fmt/format.h>

#include <chrono>
#include <ostream>

#include "kelvo/routes/service_status.h"
#include "kelvo/core/files/private_directory.h"
#include "kelvo/core/local/home_sockets.h"
#include "kelvo/core/identity/identity_store.h"
#include "kelvo/core/logging/log.h"
#include "kelvo/core/storage/database.h"
#include "kelvo/core/text/secrets.h"
#include "kelvo/core/text/terminal_text.h"
#include "kelvo/core/text/text_form.h"
#include "kelvo/core/text/unicode.h"

namespace kelvo::onboarding {
namespace {

namespace config = core::config;
namespace text = core::text;

// What is being answered, for the questions and for the lines about bad input.
struct Field {
  // Names the source in complaints about a flag's value; a typed answer is named by its question
  // instead.
  const char* flag;      // "--master-number"
  const char* question;  // "Your WhatsApp number (the owner)"
  // Has the line read without echo; the current value of such a field is masked before it goes
  // into the prompt.
  bool secret = false;
  bool identity = false;  // repaired to U+FFFD when not UTF-8, instead of refused
};

constexpr Field MASTER_NUMBER{"--master-number", "Your WhatsApp number (the owner)"};
constexpr Field GROQ_KEYS{"--groq-key", "Groq API keys, comma-separated", true};
constexpr Field TAVILY_KEY{"--tavily-key", "Tavily API key (web search)", true};
constexpr Field GROQ_MODEL{"--groq-model", "Chat model"};
constexpr Field WHISPER_MODEL{"--whisper-model", "Speech-to-text model"};
// The two trailing values are positional: `false` is secret, `true` is identity.
constexpr Field BOT_NAME{"--bot-name", "The assistant's name", false, true};
constexpr Field OWNER{"--owner", "How it should address you", false, true};
constexpr Field TONE{"--tone", "Its tone (e.g. Professional, Friendly, Casual)", false, true};
constexpr Field RESPONSE_TYPE{"--response-type", "Its answers (e.g. Concise, Detailed)", false, true};

constexpr size_t FEWEST_OWNER_DIGITS = 7;  // the shortest national numbers, without a country code
constexpr std::chrono::milliseconds SERVICE_PROBE_TIMEOUT{1000};

// Why `number` cannot be the owner's: too few digits for a phone number.
std::optional<std::string> owner_number_problem(const std::string& number) {
  // Counted in code points, so a digit that takes several bytes counts once. "+92 300 1234567"
  // keeps 12 digits and passes; "12-34" keeps 4 and is refused with "has only 4 digits".
  const size_t digits = text::code_point_count(text::keep_digits(number));
  if (digits >= FEWEST_OWNER_DIGITS) return std::nullopt;
  const std::string shown = number.empty() ? "an empty number" : "\"" + text::terminal_line(number) + "\"";
  const std::string count = digits == 0 ? "holds no digit" : fmt::format("has only {} digit{}", digits, digits == 1 ? "" : "s");
  return fmt::format(
      "{} {}; the owner number is your WhatsApp number in full, with its country code (at least {} digits), e.g. "
      "+92 300 1234567",
      shown, count, FEWEST_OWNER_DIGITS);
}

// An empty list is shown the way an empty single secret is, so missing Groq keys and a missing
// Tavily key look alike in the summary.
std::string masked_list(const std::vector<std::string>& keys) {
  if (keys.empty()) return text::mask_secret("");
  std::string shown;
  for (const auto& key : keys) shown += (shown.empty() ? "" : ", ") + text::mask_secret(key);
  return shown;
}

// The file's own values (not the environment's) are what onboarding offers and writes.
config::Environment file_only(const config::Environment& env) {
  // The lambda holds its own copy of `env`, so it may outlive the argument. A GROQ_MODEL set in
  // the environment reads as absent here; otherwise it would be offered as the current value and
  // reported as written to the file. The two home variables still pass through.
  return [env](const std::string& name) -> std::optional<std::string> {
    if (name == "KELVO_HOME" || name == "HOME") return env(name);
    return std::nullopt;
  };
}

// Turns flags and typed lines into answers by one set of rules. The settle methods share an order:
// a given flag wins, then a question if the console is interactive, else nothing. Since a blank
// answer counts as none, no answer can clear a stored value. It keeps a reference to the console,
// which must outlive it.
class Session {
 public:
  explicit Session(const Console& console) : console_(console) {}

  // A flag or a typed answer as onboarding takes it: trimmed, blank as not
  // given; not UTF-8 refused, or repaired for identity text.
  std::optional<std::string> take(const std::optional<std::string>& raw, const Field& field, bool typed) {
    if (!raw) return std::nullopt;
    std::string value = *raw;
    if (!text::is_valid_utf8(value)) {
      const std::string what = typed ? fmt::format("the answer to \"{}\"", field.question) : field.flag;
      // A typed answer refused here is not asked again: the throw ends onboarding with status 2,
      // and the answers before it are dropped unwritten.
      if (!field.identity) throw Error(Code::InvalidInput, fmt::format("kelvo onboard: {} is not valid UTF-8", what));
      value = text::to_valid_utf8(value);
      console_.err << fmt::format("kelvo onboard: {} is not valid UTF-8; its bad bytes are stored as U+FFFD\n", what);
    }
    // Trimming comes after the UTF-8 check, so it works on valid text, and the blank test comes
    // after trimming, so "   " counts as not given.
    value = text::trim(value);
    if (value.empty()) return std::nullopt;
    return value;
  }

  // Flattens repeated lists into one, in order: {"a,b", " ", "c"} gives a, b, c. A blank list adds
  // nothing, and a key named in two lists is not merged here.
  std::vector<std::string> take_keys(const std::vector<std::string>& lists, bool typed) {
    std::vector<std::string> keys;
    for (const auto& list : lists) {
      if (auto taken = take(list, GROQ_KEYS, typed)) {
        for (auto& key : config::split_key_list(*taken)) keys.push_back(std::move(key));
      }
    }
    return keys;
  }

  // The flag's answer (taken already), else the typed one when interactive, else nothing.
  std::optional<std::string> settle(const std::optional<std::string>& given, const Field& field,
                                    const std::string& shown_default) {
    // `given` went through take() in take_flags, so it is returned as it is; only a typed line
    // still needs taking.
    if (given || !console_.interactive) return given;
    return take(ask(field, shown_default), field, true);
  }

  // The owner number is asked until it has the digits of one (or input ends).
  std::optional<std::string> settle_owner_number(const std::optional<std::string>& given, const std::string& current) {
    if (given || !console_.interactive) return given;
    while (true) {
      auto typed = take(ask(MASTER_NUMBER, current), MASTER_NUMBER, true);
      // Enter is judged by the value it would keep. With "12345" stored, an empty answer leaves 5
      // digits, so the question comes again; with a full number stored it passes.
      const auto problem = owner_number_problem(typed.value_or(current));
      // Returns what was typed, not the number that was checked, so Enter yields nothing and the
      // document keeps its own value.
      if (!problem) return typed;
      console_.err << "kelvo onboard: " << *problem << "\n";
    }
  }

  // The answer stands for the whole list: new keys replace the stored ones and are not added to
  // them. An empty result means no answer, so the caller must not store it.
  std::vector<std::string> settle_keys(const std::vector<std::string>& given, const std::vector<std::string>& current) {
    if (!given.empty() || !console_.interactive) return given;
    const auto typed = ask(GROQ_KEYS, masked_list(current));
    return typed ? take_keys({*typed}, true) : std::vector<std::string>{};
  }

 private:
  // Asks one question; an empty answer keeps the value in brackets.
  std::optional<std::string> ask(const Field& field, const std::string& shown_default) {
    std::string prompt = field.question;
    if (!shown_default.empty()) prompt += " [" + shown_default + "]";
    auto line = console_.read_line(prompt + ": ", field.secret);
    // End of input is not an empty answer: an empty line keeps the current value, while this
    // abandons every answer so far. The Cancelled code is what sets exit status 1 apart from 2.
    if (!line) throw Error(Code::Cancelled, "end of input");
    return line;
  }

  const Console& console_;
};

// Every flag taken before anything is read or written, so a bad one changes nothing.
OnboardingAnswers take_flags(Session& session, const OnboardingAnswers& flags) {
  OnboardingAnswers given;
  given.master_number = session.take(flags.master_number, MASTER_NUMBER, false);
  // A blank flag has become "not given" by now, so it is not refused here; the number is asked for
  // later if there is a terminal. "12345" is refused at once, since a flag cannot be asked again.
  if (given.master_number) {
    if (auto problem = owner_number_problem(*given.master_number)) {
      throw Error(Code::InvalidInput, fmt::format("kelvo onboard: {} {}", MASTER_NUMBER.flag, *problem));
    }
  }
  given.groq_keys = session.take_keys(flags.groq_keys, false);
  given.tavily_key = session.take(flags.tavily_key, TAVILY_KEY, false);
  given.groq_model = session.take(flags.groq_model, GROQ_MODEL, false);
  given.whisper_model = session.take(flags.whisper_model, WHISPER_MODEL, false);
  given.bot_name = session.take(flags.bot_name, BOT_NAME, false);
  given.owner = session.take(flags.owner, OWNER, false);
  given.tone = session.take(flags.tone, TONE, false);
  given.response_type = session.take(flags.response_type, RESPONSE_TYPE, false);
  return given;
}

// Both arguments hold the state after saving, so values kept from before appear beside new ones.
// Keys go through masking, as this stream may be redirected to a file.
void show_summary(std::ostream& out, const std::filesystem::path& file, const config::Settings& written,
                  const Json& who) {
  out << "Settings written to " << file.string() << "\n";
  out << "  Owner number:  " << (written.MASTER_NUMBER.empty() ? "(not set)" : written.MASTER_NUMBER) << "\n";
  out << "  Groq keys:     " << masked_list(written.GROQ_API_KEYS) << "\n";
  out << "  Tavily key:    " << text::mask_secret(written.TAVILY_API_KEY) << "\n";
  out << "  Models:        " << written.GROQ_MODEL << ", " << written.WHISPER_MODEL << "\n";
  out << "  Identity:      " << text::to_text(who["bot_name"]) << " speaking to " << text::to_text(who["owner"]) << ", "
      << text::to_text(who["tone"]) << ", " << text::to_text(who["response_type"]) << "\n";
}

// Whether a question is left for the user: a setting or identity value no flag gave.
bool leaves_a_question(const OnboardingAnswers& given) {
  // The test is on the optional, not on its text. Pointers let the loop visit the eight answers
  // without copying them; the key list is tested apart because its "not given" is an empty vector.
  for (const auto* value : {&given.master_number, &given.tavily_key, &given.groq_model, &given.whisper_model,
                            &given.bot_name, &given.owner, &given.tone, &given.response_type}) {
    if (!*value) return true;
  }
  return given.groq_keys.empty();
}

// A service already running for this home (on its socket) keeps the
// settings it read when it started.
void advise_restart(std::ostream& out, const core::http::HttpClient& http, const std::filesystem::path& home) {
  const std::filesystem::path socket = core::local::service_socket(home);
  const auto probe = routes::probe_service(http, socket, SERVICE_PROBE_TIMEOUT);
  // No status means that no service answered on the socket, so there is nobody to advise and
  // nothing is printed.
  if (!probe.status) return;
  const std::string serving =
      fmt::format("kelvo serve (PID {}) on {}", probe.status->pid, text::terminal_line(socket.string()));
  // Asks whether both paths are the same directory, which comparing their text would not settle
  // when one is spelled differently. For another home a restart would not help, hence the other
  // advice.
  if (!core::files::same_directory(probe.status->kelvo_home, home)) {
    out << fmt::format("{} uses another KELVO_HOME ({}), so it never reads these settings; stop it.\n", serving,
                       text::terminal_line(probe.status->kelvo_home));
    return;
  }
  out << fmt::format(
      "{} is running with the settings it read when it started: restart it (Ctrl-C in its terminal, then \"kelvo "
      "serve\") to use these.\n",
      serving);
}

}  // namespace

int run_onboarding(const OnboardingAnswers& answers, const config::Environment& env, const core::http::HttpClient& http,
                   const Console& console) {
  try {
    const auto home = config::home_directory(env);
    const auto file = config::settings_file(home);
    Session session(console);
    const OnboardingAnswers given = take_flags(session, answers);
    // Answers are set in this document and the whole of it is written back, so entries onboarding
    // does not ask about are kept.
    Json document = config::read_settings_file(file);
    const config::Settings current = config::settings_from(document, file_only(env));
    // Opened before the first question, so a database that cannot be opened ends the run before
    // the user has typed anything. It is declared before the store built on it and so is destroyed
    // after it.
    core::storage::Database database(core::storage::database_file(home));
    core::identity::IdentityStore identity(database);
    const Json profile = identity.get_identity();

    // When every answer came as a flag there is nothing to ask, nor to say about asking.
    if (leaves_a_question(given)) {
      console.err << (console.interactive ? "Kelvo set-up. Press Enter to keep the value in brackets.\n"
                                          : "kelvo onboard: standard input is not a terminal, so nothing is asked; "
                                            "only the flags given are used\n");
    }
    // Writes a key only when there is an answer. After Enter, a key missing from the file stays
    // missing, even though the prompt showed a value for it. A secret is masked here because
    // settle() puts its default into the prompt as it stands.
    auto setting = [&](const std::optional<std::string>& flag, const Field& field, const char* name,
                       const std::string& value) {
      if (auto chosen = session.settle(flag, field, field.secret ? text::mask_secret(value) : value)) {
        document[name] = *chosen;
      }
    };
    // Stored as given apart from trimming: "+92 300 1234567" keeps its plus and spaces, as digits
    // are picked out only for checks.
    if (auto number = session.settle_owner_number(given.master_number, current.MASTER_NUMBER)) {
      document["MASTER_NUMBER"] = *number;
    }
    if (auto keys = session.settle_keys(given.groq_keys, current.GROQ_API_KEYS); !keys.empty()) {
      document["GROQ_API_KEYS"] = keys;
    }
    setting(given.tavily_key, TAVILY_KEY, "TAVILY_API_KEY", current.TAVILY_API_KEY);
    setting(given.groq_model, GROQ_MODEL, "GROQ_MODEL", current.GROQ_MODEL);
    setting(given.whisper_model, WHISPER_MODEL, "WHISPER_MODEL", current.WHISPER_MODEL);

    // Collects just the identity values that were answered; the others are absent from the update,
    // not sent as empty text.
    Json identity_updates = Json::object();
    auto identity_value = [&](const std::optional<std::string>& flag, const Field& field, const char* key) {
      const std::string shown = profile.contains(key) ? text::to_text(profile[key]) : "";
      if (auto chosen = session.settle(flag, field, shown)) identity_updates[key] = *chosen;
    };
    identity_value(given.bot_name, BOT_NAME, "bot_name");
    identity_value(given.owner, OWNER, "owner");
    identity_value(given.tone, TONE, "tone");
    identity_value(given.response_type, RESPONSE_TYPE, "response_type");

    // Everything is asked before anything is written.
    config::write_settings_file(home, document);
    // A warning only: the settings are already stored, and the mode of the home directory does not
    // stop onboarding.
    if (auto loose = core::files::loose_mode_warning(home)) core::logging::warning(*loose);
    identity.update_identity(identity_updates);

    // Worked out again from the edited document, without the environment, so the summary shows
    // what the file now yields and not what this shell would override.
    const config::Settings written = config::settings_from(document, file_only(env));
    show_summary(console.out, file, written, identity.get_identity());
    // Reached when nothing could be asked: without a terminal, a run with only `--groq-key` and no
    // stored number passes the earlier checks, which cover flags and typed answers alone.
    if (text::keep_digits(written.MASTER_NUMBER).empty()) {
      console.err << "Warning: the owner number holds no digit, so every sender will be refused.\n";
    }
    // Comes after both saves, because a service restarted on this advice must find the new values.
    advise_restart(console.out, http, home);
    return 0;
  } catch (const Error& e) {
    // Bad input, a broken settings file or database: one line, nothing changed.
    if (e.code() == Code::Cancelled) {
      // The leading line break ends the prompt line, where the cursor still stands at end of
      // input.
      console.err << "\nOnboarding cancelled; nothing was changed.\n";
      return 1;
    }
    console.err << e.what() << "\n";
    return 2;
  }
}

}  // namespace kelvo::onboarding
