// The kelvo binary: parses the command line and hands over to the modules.
// Normal output goes to standard output, every error to standard error; exit
// status 2 for bad input (a wrong command, flag or value), 1 for a cancelled
// or failed run. Nothing escapes main: an unexpected failure is one line.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "kelvo/backup/commands.h"
#include "kelvo/bridge/cloud/setup_cloud.h"
#include "kelvo/bridge/commands.h"
#include "kelvo/console/chat_session.h"
#include "kelvo/console/terminal_console.h"
#include "kelvo/core/config/settings.h"
#include "kelvo/core/http/http_client.h"
#include "kelvo/core/logging/stderr_sink.h"
#include "kelvo/core/text/unicode.h"
#include "kelvo/doctor/doctor.h"
#include "kelvo/onboarding/onboarding.h"
#include "kelvo/onboarding/terminal.h"
#include "kelvo/service/service.h"
#include "kelvo/service_manager/commands.h"
#include "kelvo/version.h"

namespace {

namespace config = kelvo::core::config;
namespace text = kelvo::core::text;

// Builds one CLI11 command tree in run, lets the library fill local variables through the options
// bound to them, then tests the command objects in turn and hands the collected values to the
// module that does the work. When parsing fails, named_command, left_over and missing_subcommand
// walk the same tree to find which word was wrong, and the refuse lambda prints the line with the
// help text. The serve, chat and bridge link, run, status and logout paths read the settings first
// and stop if they are refused. main owns the HTTP library's set-up and the log sink, and both
// must outlive run.
constexpr int BAD_INPUT = 2;
// In this file the value is returned only when an exception reaches main; the statuses the modules
// return are passed on unchanged.
constexpr int FAILED = 1;

// Words of the command line or a library's message as an error may show
// them: valid UTF-8, not too long.
std::string shown(const std::string& words, size_t code_points = 40) {
  // Repair comes before the cut, so that the excerpt counts code points in valid UTF-8. Command
  // line words can be any bytes.
  return text::excerpt(text::to_valid_utf8(words), code_points);
}

// Who speaks in an error line: "kelvo", "kelvo onboard", "kelvo bridge link".
std::string speaker(const CLI::App& command) {
  std::string words;
  // Climbs from the command to the root and puts each name in front, so link gives " link", then "
  // bridge link". The loop stops at the root, which has no parent, so the root's own name is not
  // used and "kelvo" is written for it below.
  for (const CLI::App* named = &command; named->get_parent() != nullptr; named = named->get_parent()) {
    words.insert(0, " " + named->get_name());
  }
  return "kelvo" + words;
}

// The deepest command the line named (once read), else the program itself.
const CLI::App& named_command(const CLI::App& app) {
  // Follows the first parsed subcommand at each level, so `kelvo bridge link --x` yields link. run
  // calls this after a parse that threw, when the commands already entered are marked as parsed.
  // The reference points into app's tree and is good only as long as app lives.
  for (const CLI::App* command : app.get_subcommands([](const CLI::App* sub) { return sub->parsed(); })) {
    return named_command(*command);
  }
  return app;
}

// The words of the line that no command or option took, from the deepest command up.
std::vector<std::string> left_over(const CLI::App& command) {
  for (const CLI::App* named = &command; named != nullptr; named = named->get_parent()) {
    // Each level keeps its own list of unclaimed words; the first list that is not empty wins, so
    // the word nearest the deepest command is the one reported.
    if (std::vector<std::string> words = named->remaining(); !words.empty()) return words;
  }
  return {};
}

// A command made of subcommands (`kelvo bridge`) given none: "a subcommand
// is required: link, run, ...", or the word given instead: "unknown
// subcommand 'lnk'", "unknown option '--x'". Nothing for a command of
// another kind.
std::optional<std::string> missing_subcommand(const CLI::App& command) {
  // An empty filter asks for the declared subcommands, parsed or not; calling with no argument
  // would give only the parsed ones.
  const std::vector<const CLI::App*> subcommands = command.get_subcommands({});
  // The root is left out here, so a mistyped command gets the "unknown command" wording of
  // unexpected_word. A command such as serve has no subcommands and leaves here too.
  if (command.get_parent() == nullptr || subcommands.empty()) return std::nullopt;
  if (std::any_of(subcommands.begin(), subcommands.end(), [](const CLI::App* sub) { return sub->parsed(); })) {
    return std::nullopt;
  }
  const std::vector<std::string> words = left_over(command);
  if (!words.empty()) {
    const char* kind = words.front().starts_with("-") ? "unknown option" : "unknown subcommand";
    return fmt::format("{}: {} '{}'", speaker(command), kind, shown(words.front()));
  }
  std::string names;
  // The names come in the order they were added in run: a bare `kelvo service` ends in "install,
  // uninstall, status". The separator is empty while names is still empty, so there is no leading
  // comma.
  for (const CLI::App* sub : subcommands) names += (names.empty() ? "" : ", ") + sub->get_name();
  return fmt::format("{}: a subcommand is required: {}", speaker(command), names);
}

// "kelvo: unknown command 'serv'", "kelvo onboard: unknown option '--x'", ...
std::string unexpected_word(const CLI::App& command) {
  // Asked first because a stray word after a group such as `kelvo bridge` is a wrong subcommand;
  // the wording below would call it an unexpected argument.
  if (auto missing = missing_subcommand(command)) return *missing;
  const std::vector<std::string> words = left_over(command);
  // Keeps front() below from being called on an empty list.
  if (words.empty()) return speaker(command) + ": unexpected arguments";
  const std::string& word = words.front();
  // Tells a word after a command from one in a command's place: `kelvo serve now` gives "kelvo
  // serve: unexpected argument 'now'", while `kelvo serv` gives "kelvo: unknown command 'serv'".
  const bool in_command = command.get_parent() != nullptr;
  const char* kind = word.starts_with("-") ? "unknown option" : in_command ? "unexpected argument" : "unknown command";
  return fmt::format("{}: {} '{}'", speaker(command), kind, shown(word));
}

// The words of --pair-code as one phone number: the README writes it
// "+44 7700 900123", which the shell hands over as three words. A word that
// cannot be part of a written number is named.
std::optional<std::string> pair_code_number(const std::vector<std::string>& words, std::string& problem) {
  // No words means the flag was not given, and problem stays untouched. A refused word also
  // returns nothing but fills problem, so the caller must look at problem to tell the two apart.
  if (words.empty()) return std::nullopt;
  std::string number;
  for (const std::string& word : words) {
    // The set includes the space, so a number quoted in the shell as a single word passes as well.
    // Only the characters are checked here, not the length or the country code.
    if (word.empty() || word.find_first_not_of("0123456789+-(). ") != std::string::npos) {
      problem = fmt::format("--pair-code: '{}' is not part of a phone number (the number of the phone to link, with its "
                            "country code, e.g. +44 7700 900123)",
                            shown(word));
      return std::nullopt;
    }
    number += (number.empty() ? "" : " ") + word;
  }
  return number;
}

// A port number's flag: "'eight' is not a number" rather than the library's
// range message, which reads as if the word were a number.
CLI::Validator port_number() {
  // CLI11 takes an empty string from the function as acceptance and any other text as the error
  // message.
  return CLI::Validator(
      [](std::string& value) -> std::string {
        int number = 0;
        // from_chars stops at the first character that does not fit, so for "80a" it yields 80
        // with end at the "a"; comparing end with the end of the text is what refuses it.
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
        // Must come before the range test: on invalid_argument number is still 0, and "eight"
        // would be reported as out of range. A value such as 99999999999 is all digits, so end
        // reaches the end of the text and it falls through to the range message.
        if (value.empty() || error == std::errc::invalid_argument || end != value.data() + value.size()) {
          return fmt::format("'{}' is not a number", shown(value));
        }
        if (error == std::errc::result_out_of_range || number < 1 || number > 65535) {
          return fmt::format("{} is not a port number (1 to 65535)", shown(value));
        }
        return {};
      },
      "PORT");
}

// The settings as read once at start-up, or nothing after one line on stderr.
std::optional<config::Settings> start_up_settings(const std::string& command) {
  try {
    // Only SettingsError is turned into a line here; any other exception goes on to main. Callers
    // answer an empty result with BAD_INPUT and print nothing more.
    return config::read_settings(config::process_environment());
  } catch (const config::SettingsError& e) {
    std::cerr << "kelvo " << command << ": " << e.what() << "\n";
    return std::nullopt;
  }
}

int serve(const std::optional<std::string>& host, const std::optional<int>& port, bool no_bridge) {
  const auto settings = start_up_settings("serve");
  if (!settings) return BAD_INPUT;
  // A flag wins over the setting: `--port 9000` is used in place of SERVER_PORT while the settings
  // object itself goes on unchanged. The last parameter has the positive sense, hence the negation
  // of no_bridge.
  return kelvo::service::serve(*settings, host.value_or(settings->SERVER_HOST), port.value_or(settings->SERVER_PORT),
                               !no_bridge);
}

int bridge_command(kelvo::bridge::Command command, const kelvo::bridge::CommandOptions& options) {
  // The name is fixed, so a settings error reads "kelvo bridge: ..." whichever action was asked
  // for.
  const auto settings = start_up_settings("bridge");
  if (!settings) return BAD_INPUT;
  return kelvo::bridge::run_command(command, options, *settings);
}

int chat(const std::optional<std::string>& sender) {
  const auto settings = start_up_settings("chat");
  if (!settings) return BAD_INPUT;
  const kelvo::core::http::HttpClient http;
  // Picks between two overloads of run_chat: one works on a terminal console, the other on the
  // plain standard streams, which serves piped input and output.
  if (kelvo::console::at_a_terminal()) {
    kelvo::console::TerminalConsole console;
    return kelvo::console::run_chat(*settings, {.sender = sender}, http, console);
  }
  return kelvo::console::run_chat(*settings, {.sender = sender}, http, std::cin, std::cout, std::cerr);
}

int doctor(kelvo::core::logging::StderrSink& log) {
  // The doctor reports in its own lines; the modules it opens log nothing below an error.
  log.set_level(kelvo::core::logging::Level::Error);
  const kelvo::core::http::HttpClient http;
  // Takes the environment itself rather than parsed settings, so a setting that read_settings
  // would refuse does not end the command here.
  return kelvo::doctor::run_doctor(config::process_environment(), http, std::cout);
}

// `kelvo service ...`: the context of this process, then the command.
template <class Command>
int service_command(const char* name, Command command) {
  try {
    // The context is a temporary that lives until command returns, so a command may use it by
    // reference but must not keep it. The try covers both calls: a SettingsError from the command
    // is reported the same way as one from building the context.
    return command(kelvo::service_manager::service_context(config::process_environment()));
  } catch (const config::SettingsError& e) {
    std::cerr << "kelvo service " << name << ": " << e.what() << "\n";
    return BAD_INPUT;
  }
}

// Options are bound to the local variables by reference, so each variable must be declared before
// app.parse and stay alive until its value is used below. A new command needs both its declaration
// above the parse and a test of its command object after it.
int run(int argc, char** argv, kelvo::core::logging::StderrSink& log) {
  CLI::App app{"Kelvo: a self-hosted personal AI assistant for one owner, over WhatsApp."};
  app.set_version_flag("--version", std::string("kelvo ") + kelvo::VERSION);
  // None is allowed on purpose: a bare `kelvo` parses without error and reaches the last line of
  // this function, which gives its own message. The maximum of one lets the tests after the parse
  // stand in any order.
  app.require_subcommand(0, 1);
  app.footer("Settings live in $KELVO_HOME/config.json (default ~/.kelvo); environment variables of the same names override them.");

  kelvo::onboarding::OnboardingAnswers answers;
  auto* onboard_cmd = app.add_subcommand("onboard", "Set up the owner number, the service keys and the assistant's identity.");
  onboard_cmd->add_option("--master-number", answers.master_number, "the owner's WhatsApp number");
  onboard_cmd->add_option("--groq-key", answers.groq_keys, "Groq API keys, comma-separated (repeat for more failover keys)");
  onboard_cmd->add_option("--tavily-key", answers.tavily_key, "the Tavily API key for web search");
  onboard_cmd->add_option("--groq-model", answers.groq_model, "the chat model");
  onboard_cmd->add_option("--whisper-model", answers.whisper_model, "the speech-to-text model");
  onboard_cmd->add_option("--bot-name", answers.bot_name, "the assistant's name");
  onboard_cmd->add_option("--owner", answers.owner, "how the assistant addresses you");
  onboard_cmd->add_option("--tone", answers.tone, "the assistant's tone, e.g. Professional");
  onboard_cmd->add_option("--response-type", answers.response_type, "the form of its answers, e.g. Concise");

  std::optional<std::string> serve_host;
  // Optional, so that a flag not given stays distinct from any value and serve can fall back to
  // the setting.
  std::optional<int> serve_port;
  auto* serve_cmd = app.add_subcommand("serve", "Run the assistant: the webhooks, the conversation worker and the scheduler.");
  serve_cmd->add_option("--host", serve_host, "the address to listen on (default: the setting SERVER_HOST)");
  // The check sees the text before it is converted to int, so a wrong word gets port_number's
  // message instead of a conversion error.
  serve_cmd->add_option("--port", serve_port, "the port to listen on (default: the setting SERVER_PORT)")
      ->check(port_number());
  bool no_bridge = false;
  serve_cmd->add_flag("--no-bridge", no_bridge,
                      "do not start the WhatsApp bridge (run `kelvo bridge run` separately, e.g. under its own service manager)");

  // The WhatsApp bridge: one subcommand per action, whichever mode the home is linked in.
  namespace bridge = kelvo::bridge;
  bridge::CommandOptions bridge_options;
  auto* bridge_cmd = app.add_subcommand(
      "bridge", "The WhatsApp bridge: link a number (or set up the Cloud API), run it, see its status, unlink it.");
  // Exactly one is required. A bare `kelvo bridge` therefore throws a ParseError, whose text the
  // last handler below replaces with the one from missing_subcommand.
  bridge_cmd->require_subcommand(1);
  // Pairs each action with its command object so that one loop can dispatch them all. Link must
  // stay first, because --pair-code is added to front() below. The pointers are not owning: the
  // objects belong to app.
  const std::vector<std::pair<bridge::Command, CLI::App*>> bridge_commands{
      {bridge::Command::Link, bridge_cmd->add_subcommand("link", "Link a WhatsApp number (a second one, not the owner's): "
                                                                  "scan the QR code shown, or type a pairing code.")},
      {bridge::Command::Run, bridge_cmd->add_subcommand("run", "Connect with the saved session and carry messages between "
                                                                "WhatsApp and kelvo serve (kelvo serve starts it when linked).")},
      {bridge::Command::Status, bridge_cmd->add_subcommand("status", "Say whether a number is linked, which one, since "
                                                                      "when, and whether the bridge runs and is connected; "
                                                                      "then when a message last arrived and a reply was "
                                                                      "last delivered, and what failed in the last 24 h.")},
      {bridge::Command::Logout, bridge_cmd->add_subcommand("logout", "Unlink the device from WhatsApp and remove the saved session "
                                                                      "(or the Cloud API's settings).")},
  };
  std::vector<std::string> pair_code_words;
  // Bound to a vector, the option takes the words that follow it, so `--pair-code +44 7700 900123`
  // fills three elements; pair_code_number joins them after the parse.
  bridge_commands.front().second->add_option("--pair-code", pair_code_words,
                                             "link by an 8-character code typed on the phone of this number (+country code, "
                                             "in one word or several) instead of a QR code");
  kelvo::bridge::cloud::SetupCloudAnswers cloud_answers;
  // Kept out of bridge_commands because it has answers of its own and does not go through
  // bridge_command, so it runs without the settings being read first.
  auto* setup_cloud_cmd = bridge_cmd->add_subcommand(
      "setup-cloud", "Use WhatsApp's official Cloud API instead of a linked device: store the Meta app's credentials "
                     "(asked, or given as flags; an empty answer keeps the stored value).");
  setup_cloud_cmd->add_option("--phone-number-id", cloud_answers.phone_number_id, "the business number's id (WhatsApp > API Setup)");
  setup_cloud_cmd->add_option("--access-token", cloud_answers.access_token, "a system user's access token");
  setup_cloud_cmd->add_option("--app-secret", cloud_answers.app_secret, "the app secret that signs Meta's webhooks (App settings > Basic)");
  setup_cloud_cmd->add_option("--verify-token", cloud_answers.verify_token, "the webhook's verify token (default: one is generated)");
  setup_cloud_cmd->add_option("--graph-version", cloud_answers.graph_version, "the Graph API version (default v23.0)");
  setup_cloud_cmd->add_option("--template-name", cloud_answers.template_name,
                              "an approved template for messages outside the 24-hour window, or none");
  setup_cloud_cmd->add_option("--template-language", cloud_answers.template_language, "the template's language (default en_US)");
  setup_cloud_cmd->add_option("--webhook-host", cloud_answers.webhook_host, "where Meta's webhook is served (default 127.0.0.1)");
  setup_cloud_cmd->add_option("--webhook-port", cloud_answers.webhook_port, "its port (default 8443)")->check(port_number());
  setup_cloud_cmd->add_option("--graph-base-url", cloud_answers.graph_base_url, "the Graph API's address (default https://graph.facebook.com)");

  std::optional<std::string> chat_sender;
  auto* chat_cmd =
      app.add_subcommand("chat", "Try the assistant in this console: it stands in for the messaging bridge.");
  chat_cmd->add_option("--sender", chat_sender, "the number to write as (default: the digits of MASTER_NUMBER)");

  auto* doctor_cmd =
      app.add_subcommand("doctor", "Check the settings, the keys, the database and the ports, and say what to fix.");

  // Running under systemd: the unit, in the owner's manager or the system's.
  namespace service_manager = kelvo::service_manager;
  service_manager::ServiceOptions service_options;
  bool system_unit = false;
  auto* service_cmd = app.add_subcommand("service", "Run Kelvo as a systemd service: install its unit, remove it, "
                                                    "or see what systemd says of it.");
  service_cmd->require_subcommand(1);
  auto* service_install_cmd = service_cmd->add_subcommand(
      "install", "Write the unit (this kelvo, this KELVO_HOME; a user unit unless --system) and have systemd start it.");
  auto* service_uninstall_cmd = service_cmd->add_subcommand("uninstall", "Stop and disable the unit, and remove it.");
  auto* service_status_cmd = service_cmd->add_subcommand("status", "Say which unit is installed and what systemd says of it.");
  // Both commands write to the same two variables, which works because the group accepts only one
  // subcommand per run.
  for (CLI::App* command : {service_install_cmd, service_uninstall_cmd}) {
    command->add_flag("--system", system_unit, "the system's unit (/etc/systemd/system, run as the user kelvo; needs root)");
    command->add_flag("--force", service_options.force, "replace (or remove) a unit that kelvo would not write so");
  }
  service_install_cmd->add_flag("--print", service_options.print, "print the unit instead of installing it");

  std::optional<std::string> backup_file;
  auto* backup_cmd = app.add_subcommand("backup", "Write one archive (mode 0600) of the database, the settings and the "
                                                  "bridge's session and state, also while the service runs.");
  backup_cmd->add_option("FILE", backup_file, "the archive to write (default: kelvo-backup-YYYYmmdd-HHMMSS.tar here, or "
                                              "in FILE when it is a directory)");
  std::string restore_file;
  bool restore_force = false;
  auto* restore_cmd = app.add_subcommand("restore", "Put a backup back into KELVO_HOME, all of it or nothing, with "
                                                    "the service and the bridge stopped.");
  // A missing FILE is a ParseError, so the command ends with BAD_INPUT before anything is restored
  // and restore_file is never used empty.
  restore_cmd->add_option("FILE", restore_file, "the archive kelvo backup wrote")->required();
  restore_cmd->add_flag("--force", restore_force, "replace what the home holds (it is kept in replaced-by-restore-TIME/)");

  // Both the line and the help go to standard error, so standard output stays empty for a refused
  // command line. The returned value is the exit status, which lets callers write `return
  // refuse(...)`.
  auto refuse = [&app](const std::string& line) {
    std::cerr << line << "\n" << app.help();
    return BAD_INPUT;
  };
  try {
    // The order of the handlers matters: help, version and extras exceptions all derive from
    // CLI::ParseError, so the general handler has to come last. Placed earlier, it would turn
    // `--help` into a refusal with status 2.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // For help and version requests exit prints the text and returns 0, so they count as success.
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ExtrasError&) {
    // The library's own message is dropped here in favour of one that names the command and the
    // first word nobody took.
    return refuse(unexpected_word(named_command(app)));
  } catch (const CLI::ParseError& e) {
    const CLI::App& command = named_command(app);
    // The limit is 200 code points instead of the usual 40 because this is a whole sentence from
    // the library, not a single word.
    return refuse(missing_subcommand(command).value_or(speaker(command) + ": " + shown(e.what(), 200)));
  }

  // A command object converts to true when it was parsed. A group is true along with its
  // subcommand, so for bridge and service only the subcommands are tested.
  if (*serve_cmd) return serve(serve_host, serve_port, no_bridge);
  for (const auto& [command, sub] : bridge_commands) {
    if (!*sub) continue;
    std::string problem;
    // For run, status and logout the list of words is empty, so pair_code becomes nothing and
    // problem stays empty.
    bridge_options.pair_code = pair_code_number(pair_code_words, problem);
    // Checked before bridge_command, so a wrong number is refused before the settings are read or
    // the bridge module is called.
    if (!problem.empty()) return refuse(speaker(*sub) + ": " + problem);
    return bridge_command(command, bridge_options);
  }
  if (*setup_cloud_cmd) {
    return kelvo::bridge::cloud::run_setup_cloud(
        cloud_answers, config::process_environment(),
        kelvo::onboarding::process_console("Set-up cancelled; nothing was changed."));
  }
  // The flag can only be turned into a scope once the parse has filled system_unit. The result
  // matters to install and uninstall alone; status is not given these options.
  service_options.scope = system_unit ? service_manager::Scope::System : service_manager::Scope::User;
  if (*service_install_cmd) {
    // Capturing by reference is sound because service_command calls the lambda before it returns
    // and does not store it.
    return service_command("install", [&](const service_manager::ServiceContext& context) {
      return service_manager::install_service(service_options, context, std::cout, std::cerr);
    });
  }
  if (*service_uninstall_cmd) {
    return service_command("uninstall", [&](const service_manager::ServiceContext& context) {
      return service_manager::uninstall_service(service_options, context, std::cout, std::cerr);
    });
  }
  if (*service_status_cmd) {
    return service_command("status", [](const service_manager::ServiceContext& context) {
      return service_manager::service_status(context, std::cout);
    });
  }
  // Gets the environment and not parsed settings, like restore below, so a refused setting does
  // not stop either command at this point.
  if (*backup_cmd) return kelvo::backup::run_backup(backup_file, config::process_environment(), std::cout, std::cerr);
  if (*restore_cmd) {
    return kelvo::backup::run_restore(restore_file, restore_force, config::process_environment(), std::cout, std::cerr);
  }
  if (*chat_cmd) return chat(chat_sender);
  if (*doctor_cmd) return doctor(log);
  if (*onboard_cmd) {
    const kelvo::core::http::HttpClient http;
    return kelvo::onboarding::run_onboarding(answers, config::process_environment(), http,
                                             kelvo::onboarding::process_console());
  }
  // Reached only when the line named no command, which the parser lets through.
  return refuse("kelvo: a command is required");
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // Stands before run because chat, doctor and onboard create HTTP clients there; being declared
    // first, it is also destroyed last.
    const kelvo::core::http::ClientLibrary http_client;
    kelvo::core::logging::StderrSink log;
    // Declared after the sink it refers to, so on leaving the block the installation ends before
    // the sink is destroyed.
    const kelvo::core::logging::Installation installed(log);
    return run(argc, argv, log);
  } catch (const std::exception& e) {
    // The sink and its installation are already gone when a handler runs, so the line is written
    // straight to std::cerr. The text is shortened and repaired, as what() may hold any bytes.
    std::cerr << "kelvo: unexpected failure: " << shown(e.what(), 200) << "\n";
  } catch (...) {
    std::cerr << "kelvo: unexpected failure\n";
  }
  // Both handlers fall through to here; a run that returns normally has left with its own status
  // above.
  return FAILED;
}
