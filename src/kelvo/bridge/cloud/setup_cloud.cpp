/*
 * Runs the interactive or flag-driven set-up that writes the bridge's Cloud API settings.
 * run_setup_cloud() reads the settings file into a JSON document, lets a Session put each flag or
 * typed answer into it, checks that the required values exist and writes the document once at the
 * end. Until that write only memory changes, so a cancelled or refused set-up leaves the file as
 * it was. Input problems travel as Error exceptions and become a message and a return code in one
 * place.
 */
#include "kelvo/bridge/cloud/setup_cloud.h"

#include <fmt/format.h>

#include <ostream>

#include "kelvo/bridge/cloud/cloud_settings.h"
#include "kelvo/bridge/program.h"
#include "kelvo/core/text/hex.h"
#include "kelvo/core/text/secrets.h"
#include "kelvo/core/text/unicode.h"
#include "kelvo/routes/endpoints.h"

namespace kelvo::bridge::cloud {
namespace {

namespace config = core::config;
namespace text = core::text;

constexpr int WRITTEN = 0;
// Covers a linked home, a failed write, missing random bytes and a cancelled set-up; other errors
// caught as Error give BAD_INPUT.
constexpr int REFUSED = 1;
constexpr int BAD_INPUT = 2;
constexpr const char* SPEAKER = "kelvo bridge setup-cloud";

// One setting with the ways to give it. An empty `question` means that it is never asked and can
// only come from its flag; `secret` masks the current value in the prompt and is passed on to the
// console when the answer is read.
struct Field {
  const char* setting;   // "WHATSAPP_ACCESS_TOKEN"
  const char* flag;      // "--access-token"
  const char* question;  // "Access token (a system user's, from Meta's Business settings)"
  bool secret = false;
};

constexpr Field PHONE_NUMBER_ID{"WHATSAPP_PHONE_NUMBER_ID", "--phone-number-id",
                                "Phone number id (WhatsApp > API Setup in the app dashboard)"};
constexpr Field ACCESS_TOKEN{"WHATSAPP_ACCESS_TOKEN", "--access-token",
                             "Access token (a system user's, from Meta's Business settings)", true};
constexpr Field APP_SECRET{"WHATSAPP_APP_SECRET", "--app-secret", "App secret (App settings > Basic)", true};
constexpr Field VERIFY_TOKEN{"WHATSAPP_VERIFY_TOKEN", "--verify-token",
                             "Verify token for the webhook (Enter: keep it, or generate one when none is set)", true};
constexpr Field GRAPH_VERSION{"WHATSAPP_GRAPH_VERSION", "--graph-version", "Graph API version"};
constexpr Field TEMPLATE_NAME{"WHATSAPP_TEMPLATE_NAME", "--template-name",
                              "Template for messages outside the 24-hour window (its name, or none)"};
constexpr Field TEMPLATE_LANGUAGE{"WHATSAPP_TEMPLATE_LANGUAGE", "--template-language", "The template's language"};
constexpr Field GRAPH_BASE_URL{"WHATSAPP_GRAPH_BASE_URL", "--graph-base-url", ""};
constexpr Field WEBHOOK_HOST{"WHATSAPP_WEBHOOK_HOST", "--webhook-host", ""};

// The file's own values (not the environment's) are what is offered and written.
config::Environment file_only() {
  // Finds nothing under any name, so a token set only in the environment is not offered in
  // brackets as if the file held it.
  return [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
}

// Carries answers into the document. It keeps references to the console and the document, so both
// must outlive it.
class Session {
 public:
  Session(const onboarding::Console& console, Json& document) : console_(console), document_(document) {}

  // A flag or a typed answer: trimmed, blank as not given, checked.
  std::optional<std::string> take(const std::optional<std::string>& raw, const Field& field, bool typed) const {
    if (!raw) return std::nullopt;
    // Names where the value came from, so that an error points to the flag or to the question.
    const std::string what = typed ? fmt::format("the answer to \"{}\"", field.question) : std::string(field.flag);
    if (!text::is_valid_utf8(*raw)) throw Error(Code::InvalidInput, fmt::format("{}: {} is not valid UTF-8", SPEAKER, what));
    std::string value = text::trim(*raw);
    // Blank means no answer: after a blank flag settle() may still ask, and after a blank typed
    // line the document keeps what it has.
    if (value.empty()) return std::nullopt;
    // This answer is a request for no template and not a template's name, so it skips the name
    // check; run_setup_cloud() turns it into the removal of the setting.
    if (std::string_view(field.setting) == TEMPLATE_NAME.setting && value == NO_TEMPLATE_ANSWER) return value;
    if (const auto problem = setting_problem(field.setting, value)) {
      throw Error(Code::InvalidInput, fmt::format("{}: {} {}", SPEAKER, what, *problem));
    }
    return value;
  }

  // The flag's value, else the typed one (when interactive), stored in the
  // document. A typed answer that cannot be used is said and asked again, so
  // the answers typed before it are kept; a bad flag ends the set-up.
  void settle(const std::optional<std::string>& flag, const Field& field, const std::string& current) {
    std::optional<std::string> chosen = take(flag, field, false);
    // A usable flag suppresses the question. Without one, a terminal session asks; pressing Enter
    // there leaves `chosen` empty, and the stored value stays.
    if (!chosen && console_.interactive && field.question[0] != '\0') chosen = ask(field, current);
    if (chosen) document_[field.setting] = *chosen;
  }

 private:
  std::optional<std::string> ask(const Field& field, const std::string& current) const {
    // Prompts can stay visible on a terminal, so a stored secret is shown masked.
    const std::string shown = field.secret ? (current.empty() ? "" : text::mask_secret(current)) : current;
    std::string prompt = field.question;
    if (!shown.empty()) prompt += " [" + shown + "]";
    while (true) {
      const auto line = console_.read_line(prompt + ": ", field.secret);
      // Thrown outside the try block, so end of input leaves the loop instead of asking forever.
      if (!line) throw Error(Code::Cancelled, "end of input");
      try {
        return take(line, field, true);
      } catch (const Error& e) {
        // Only unusable input is worth asking again; other errors go on to the caller.
        if (e.code() != Code::InvalidInput) throw;
        console_.err << e.what() << "\n";
      }
    }
  }


  const onboarding::Console& console_;
  Json& document_;
};

// A required value that neither the answers, the file nor the environment gives.
void require(const Json& document, const Field& field, const config::Environment& env) {
  const auto stored = document.find(field.setting);
  // An empty string or a value of another type counts as missing, and then the environment must
  // supply the setting.
  const bool in_file = stored != document.end() && stored->is_string() && !stored->get<std::string>().empty();
  if (!in_file && !env(field.setting)) {
    throw Error(Code::InvalidInput,
                fmt::format("{}: {} is needed: give {} (or set it in the environment)", SPEAKER, field.setting, field.flag));
  }
}

void show_summary(std::ostream& out, const std::filesystem::path& file, const CloudSettings& written,
                  const std::optional<std::string>& generated_token) {
  out << "WhatsApp Cloud API settings written to " << file.string() << "\n";
  out << "  Phone number id:  " << written.WHATSAPP_PHONE_NUMBER_ID << "\n";
  out << "  Access token:     " << text::mask_secret(written.WHATSAPP_ACCESS_TOKEN) << "\n";
  out << "  App secret:       " << text::mask_secret(written.WHATSAPP_APP_SECRET) << "\n";
  // The only place where the token is shown in full: the user must copy it to Meta's settings, and
  // later runs print it masked.
  if (generated_token) {
    out << "  Verify token:     " << *generated_token << "  (generated now and shown this once: type it into Meta's webhook settings)\n";
  } else {
    out << "  Verify token:     " << text::mask_secret(written.WHATSAPP_VERIFY_TOKEN) << "\n";
  }
  out << "  Graph API:        " << written.WHATSAPP_GRAPH_BASE_URL << "/" << written.WHATSAPP_GRAPH_VERSION << "\n";
  out << "  Template:         "
      << (written.WHATSAPP_TEMPLATE_NAME.empty()
              ? std::string("none (messages outside the 24-hour window are not sent)")
              : fmt::format("{} ({})", written.WHATSAPP_TEMPLATE_NAME, written.WHATSAPP_TEMPLATE_LANGUAGE))
      << "\n";
  out << "  Webhook:          http://" << routes::host_and_port(written.WHATSAPP_WEBHOOK_HOST, written.WHATSAPP_WEBHOOK_PORT)
      << WEBHOOK_PATH << " (put your HTTPS reverse proxy or tunnel in front of it)\n";
  // In the README's order: Meta calls the webhook as soon as it is saved, so the bridge must run by then.
  out << "Next, in this order (the README's \"Connect WhatsApp\" has every step):\n"
      << "  1. Start the service, which starts this bridge, and leave it running: `make run` (or `kelvo serve`).\n"
      << "  2. In the app dashboard, WhatsApp > Configuration > Webhook: the callback URL https://YOUR-ADDRESS"
      << WEBHOOK_PATH << " and this verify token, then Verify and save, and subscribe to \"messages\".\n";
}

}  // namespace

int run_setup_cloud(const SetupCloudAnswers& answers, const config::Environment& env, const onboarding::Console& console) {
  const auto home = config::kelvo_home(env);
  const auto file = cloud_settings_file(home);
  // The error_code overload of exists() does not throw on a file system error, which matters
  // because this check stands outside the try block below.
  std::error_code error;
  // A link still under way, marked by session.linking, refuses the set-up just as a finished one
  // does.
  if (has_linked_session(home) || std::filesystem::exists(bridge_folder(home) / "session.linking", error)) {
    console.err << SPEAKER << ": this home is linked to a WhatsApp number by the linked-device route (`kelvo bridge link`);"
                << " run `kelvo bridge logout` first to use the Cloud API instead\n";
    return REFUSED;
  }
  try {
    Json document = config::read_settings_file(file);
    // A snapshot taken before any answer is stored, used for the values in brackets.
    const CloudSettings stored = cloud_settings_from(document, file_only(), file);
    Session session(console, document);
    if (console.interactive) {
      console.err << "WhatsApp Cloud API set-up (the README's \"Connect WhatsApp\" says where each value is). "
                     "Press Enter to keep the value in brackets.\n";
    } else {
      console.err << SPEAKER << ": standard input is not a terminal, so nothing is asked; only the flags given are used\n";
    }
    session.settle(answers.phone_number_id, PHONE_NUMBER_ID, stored.WHATSAPP_PHONE_NUMBER_ID);
    session.settle(answers.access_token, ACCESS_TOKEN, stored.WHATSAPP_ACCESS_TOKEN);
    session.settle(answers.app_secret, APP_SECRET, stored.WHATSAPP_APP_SECRET);
    session.settle(answers.verify_token, VERIFY_TOKEN, stored.WHATSAPP_VERIFY_TOKEN);
    session.settle(answers.graph_version, GRAPH_VERSION, stored.WHATSAPP_GRAPH_VERSION);
    session.settle(answers.template_name, TEMPLATE_NAME, stored.WHATSAPP_TEMPLATE_NAME);
    // Erasing the key, rather than storing the answer, also removes a template name saved by an
    // earlier run.
    if (document.value(TEMPLATE_NAME.setting, std::string()) == NO_TEMPLATE_ANSWER) document.erase(TEMPLATE_NAME.setting);
    // The language matters only with a template. After the no-template answer and without
    // --template-language, the question is skipped; with that flag the value is stored even so.
    if (!document.value(TEMPLATE_NAME.setting, std::string()).empty() || answers.template_language) {
      session.settle(answers.template_language, TEMPLATE_LANGUAGE, stored.WHATSAPP_TEMPLATE_LANGUAGE);
    }
    session.settle(answers.graph_base_url, GRAPH_BASE_URL, stored.WHATSAPP_GRAPH_BASE_URL);
    session.settle(answers.webhook_host, WEBHOOK_HOST, stored.WHATSAPP_WEBHOOK_HOST);
    if (answers.webhook_port) {
      // 0, which Listener::start() takes as any free port, is refused here, as is 65536.
      if (*answers.webhook_port < 1 || *answers.webhook_port > 65535) {
        throw Error(Code::InvalidInput, fmt::format("{}: --webhook-port must be from 1 to 65535", SPEAKER));
      }
      document["WHATSAPP_WEBHOOK_PORT"] = *answers.webhook_port;
    }

    // Checked only after the answers are in, so a value from a flag, a prompt, the file or the
    // environment will do. The verify token is not in this list because it can be generated below.
    for (const Field* field : {&PHONE_NUMBER_ID, &ACCESS_TOKEN, &APP_SECRET}) require(document, *field, env);
    std::optional<std::string> generated_token;
    // A token in the file or the environment is kept; a new one would no longer match what was
    // typed into Meta's settings.
    if (document.value(VERIFY_TOKEN.setting, std::string()).empty() && !env(VERIFY_TOKEN.setting)) {
      generated_token = core::text::random_hex(VERIFY_TOKEN_BYTES);
      // An empty result is how random_hex() reports failure; stored as it is, it would leave the
      // bridge without a verify token.
      if (generated_token->empty()) {
        console.err << SPEAKER << ": no random bytes for a verify token; give one with --verify-token\n";
        return REFUSED;
      }
      document[VERIFY_TOKEN.setting] = *generated_token;
    }
    // The first step that touches the disk, which keeps the "nothing was changed" message below
    // true for a cancelled set-up.
    if (Status written = write_cloud_settings(home, document); !written.ok()) {
      console.err << SPEAKER << ": " << written.message() << "\n";
      return REFUSED;
    }
    // The settings are read again from the finished document without the environment, so the
    // summary shows what was written and not what an environment variable may put in its place.
    show_summary(console.out, file, cloud_settings_from(document, file_only(), file), generated_token);
    return WRITTEN;
  } catch (const Error& e) {
    // End of input has its own message and counts as a refusal; the remaining errors already carry
    // a text for the user.
    if (e.code() == Code::Cancelled) {
      console.err << "\nSet-up cancelled; nothing was changed.\n";
      return REFUSED;
    }
    console.err << e.what() << "\n";
    return BAD_INPUT;
  }
}

}  // namespace kelvo::bridge::cloud
