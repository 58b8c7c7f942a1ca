// The kelvo binary: parses the command line and hands over to the modules.
#include <CLI/CLI.hpp>
#include <unistd.h>

#include <iostream>

#include "kelvo/core/config/settings.h"
#include "kelvo/onboarding/onboarding.h"
#include "kelvo/version.h"

namespace {

namespace config = kelvo::core::config;

int onboard(const kelvo::onboarding::OnboardingAnswers& answers) {
  const bool interactive = isatty(STDIN_FILENO) == 1;
  return kelvo::onboarding::run_onboarding(answers, config::process_environment(), std::cin, std::cout, interactive);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Kelvo: a self-hosted personal AI assistant for one owner, over WhatsApp."};
  app.set_version_flag("--version", std::string("kelvo ") + kelvo::VERSION);
  app.require_subcommand(1);
  app.footer("Settings live in $KELVO_HOME/config.json (default ~/.kelvo); environment variables of the same names override them.");

  kelvo::onboarding::OnboardingAnswers answers;
  auto* onboard_cmd = app.add_subcommand("onboard", "Set up the owner number, the service keys and the assistant's identity.");
  onboard_cmd->add_option("--master-number", answers.master_number, "the owner's WhatsApp number");
  onboard_cmd->add_option("--groq-key", answers.groq_keys, "a Groq API key (repeat for failover keys)");
  onboard_cmd->add_option("--tavily-key", answers.tavily_key, "the Tavily API key for web search");
  onboard_cmd->add_option("--groq-model", answers.groq_model, "the chat model");
  onboard_cmd->add_option("--whisper-model", answers.whisper_model, "the speech-to-text model");
  onboard_cmd->add_option("--bot-name", answers.bot_name, "the assistant's name");
  onboard_cmd->add_option("--owner", answers.owner, "how the assistant addresses you");
  onboard_cmd->add_option("--tone", answers.tone, "the assistant's tone, e.g. Professional");
  onboard_cmd->add_option("--response-type", answers.response_type, "the form of its answers, e.g. Concise");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    std::cerr << app.help();
    return 2;
  }

  if (*onboard_cmd) return onboard(answers);
  return 0;
}
