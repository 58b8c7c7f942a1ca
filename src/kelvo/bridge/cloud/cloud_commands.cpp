/*
 * Carries out run, status and logout for the Cloud API mode. A run checks the settings, blocks the
 * signals, sets up the log, starts the bridge and waits for a stop signal, noting its state in
 * status.json on the way. Status and logout work from the home's files and start no bridge. What
 * waits for Kelvo is counted from the spool folder itself, which needs no running bridge either.
 */
#include "kelvo/bridge/cloud/cloud_commands.h"

#include <date/date.h>
#include <fmt/format.h>
#include <unistd.h>

#include <ostream>

#include "kelvo/bridge/cloud/cloud_bridge.h"
#include "kelvo/bridge/cloud/state_files.h"
#include "kelvo/bridge/commands.h"
#include "kelvo/bridge/program.h"
#include "kelvo/core/local/home_sockets.h"
#include "kelvo/core/logging/stderr_sink.h"
#include "kelvo/core/text/secrets.h"
#include "kelvo/routes/endpoints.h"
#include "kelvo/service/stop_signals.h"
#include "kelvo/whatsapp/bridge_client.h"

namespace kelvo::bridge::cloud {
namespace {

namespace fs = std::filesystem;
namespace config = core::config;
namespace logging = core::logging;

// Exit codes: 2 is for settings that cannot be used, 1 for a bridge that cannot start or a folder
// that cannot be removed.
constexpr int DONE = 0;
constexpr int FAILED = 1;
constexpr int BAD_INPUT = 2;

// status.json, for `kelvo bridge status` and `kelvo serve`'s supervisor; the bridge goes on without it.
void write_state(const fs::path& home, const char* state) {
  // Cut to milliseconds because %T prints as many decimals as the time's precision has, as in
  // 05:06:07.089Z.
  const std::string since = date::format("%FT%TZ", std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now()));
  (void)write_atomically(bridge_folder(home) / "status.json",
                         Json{{"pid", ::getpid()}, {"state", state}, {"mode", "cloud"}, {"since", since}}.dump());
}

// The settings as this run uses them, or nothing after one line on `err`.
std::optional<CloudSettings> usable_settings(const config::Settings& settings, const config::Environment& env,
                                             std::ostream& err, const char* speaker) {
  try {
    CloudSettings cloud = read_cloud_settings(settings.KELVO_HOME, env);
    if (const auto missing = cloud.missing(); !missing.empty()) {
      err << fmt::format("{}: the WhatsApp Cloud API settings lack {}: run `kelvo bridge setup-cloud`\n", speaker,
                         fmt::join(missing, ", "));
      return std::nullopt;
    }
    return cloud;
  } catch (const config::SettingsError& e) {
    err << speaker << ": " << e.what() << "\n";
    return std::nullopt;
  }
}

// A folder that is not there sets error and gives 0; an error midway ends the loop with the count
// so far. Nothing is thrown for either.
std::size_t spooled(const fs::path& home) {
  std::size_t count = 0;
  std::error_code error;
  for (fs::directory_iterator it(bridge_folder(home) / "spool", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    // So "a.json" counts as a message and ".a.json" does not.
    if (name.ends_with(".json") && !name.starts_with(".")) ++count;
  }
  return count;
}

}  // namespace

int run_cloud_bridge(const config::Settings& settings, const config::Environment& env, std::ostream& err) {
  const auto cloud = usable_settings(settings, env, err, "kelvo bridge run");
  if (!cloud) {
    // Written before leaving, so that a reader of status.json learns that the settings are at
    // fault.
    write_state(settings.KELVO_HOME, MISCONFIGURED_STATE);
    return BAD_INPUT;
  }
  service::StopSignals::block();  // before any thread starts
  logging::StderrSink log(settings.LOG_LEVEL);
  std::vector<std::string> secrets = cloud->secrets();
  for (std::string& key : settings.secrets()) secrets.push_back(std::move(key));
  // Given before the sink is installed, so that it knows the secrets of both kinds of settings by
  // the first line logged.
  log.set_secrets(std::move(secrets));
  // This must be a named object to last until the function returns. Declared before bridge, it is
  // destroyed after it, so a stop run by the bridge's destructor can still log.
  const logging::Installation installed(log);

  const auto given_socket = env(SERVICE_SOCKET_VARIABLE);
  // A variable set to an empty value counts as not set.
  const fs::path service_socket = given_socket && !given_socket->empty() ? fs::path(*given_socket)
                                                                         : core::local::service_socket(settings.KELVO_HOME);
  CloudBridge bridge(settings, *cloud, service_socket, core::time::system_clock());
  if (Status started = bridge.start({whatsapp::BRIDGE_PORT, cloud->WHATSAPP_WEBHOOK_PORT}); !started.ok()) {
    logging::error("The bridge cannot start: " + started.message());
    return FAILED;
  }
  write_state(settings.KELVO_HOME, "running");
  logging::info("Bridge (WhatsApp Cloud API, phone number id " + cloud->WHATSAPP_PHONE_NUMBER_ID + ") listening: " +
                bridge.describe());
  if (const std::size_t waiting = bridge.waiting(); waiting > 0) {
    logging::info(fmt::format("{} message(s) from before are waiting for Kelvo", waiting));
  }
  {
    // A second signal while the bridge stops changes nothing, as its stop is short.
    service::StopSignals signals(
        [](const char* name) { logging::info(fmt::format("Received {}; stopping the bridge", name)); }, [](const char*) {});
    // Holds the function here for as long as the bridge runs; what follows is the shutdown.
    signals.wait_for_first();
  }
  // Stopped explicitly, not left to the destructor, so that "stopped" is written only after the
  // bridge has ended.
  bridge.stop();
  write_state(settings.KELVO_HOME, "stopped");
  // Counted from the folder, since bridge.waiting() gives 0 once stop() has dropped the parts.
  const std::size_t left = spooled(settings.KELVO_HOME);
  logging::info(left > 0 ? fmt::format("Bridge stopped; {} message(s) wait in the spool for the next start", left)
                         : std::string("Bridge stopped"));
  return DONE;
}

// Unlike in a run, missing settings are no failure here: they are listed and the result is still
// 0. Only settings that cannot be read give 2. Whether a bridge runs, and the health lines, are
// found out by the caller.
int show_cloud_status(const config::Settings& settings, const config::Environment& env, std::optional<pid_t> running,
                      const std::vector<std::string>& health, std::ostream& out, std::ostream& err) {
  CloudSettings cloud;
  try {
    cloud = read_cloud_settings(settings.KELVO_HOME, env);
  } catch (const config::SettingsError& e) {
    err << "kelvo bridge status: " << e.what() << "\n";
    return BAD_INPUT;
  }
  out << "Mode: WhatsApp Cloud API, phone number id "
      << (cloud.WHATSAPP_PHONE_NUMBER_ID.empty() ? "(not set)" : cloud.WHATSAPP_PHONE_NUMBER_ID) << " (access token "
      << core::text::mask_secret(cloud.WHATSAPP_ACCESS_TOKEN) << ", app secret " << core::text::mask_secret(cloud.WHATSAPP_APP_SECRET)
      << ")\n";
  out << "Webhook: Meta posts to http://" << routes::host_and_port(cloud.WHATSAPP_WEBHOOK_HOST, cloud.WHATSAPP_WEBHOOK_PORT)
      << WEBHOOK_PATH << " through your HTTPS proxy or tunnel\n";
  out << "Outside the 24-hour window: "
      << (cloud.WHATSAPP_TEMPLATE_NAME.empty()
              ? std::string("no template, so nothing is sent there")
              : fmt::format("template {} ({})", cloud.WHATSAPP_TEMPLATE_NAME, cloud.WHATSAPP_TEMPLATE_LANGUAGE))
      << "\n";
  if (const auto missing = cloud.missing(); !missing.empty()) {
    out << fmt::format("Missing: {} (run `kelvo bridge setup-cloud`)\n", fmt::join(missing, ", "));
  }
  out << (running ? fmt::format("Running: yes (PID {})", *running) : std::string("Running: no")) << "\n";
  if (const std::size_t waiting = spooled(settings.KELVO_HOME); waiting > 0) {
    out << "Waiting for Kelvo: " << waiting << " message(s)\n";
  }
  for (const std::string& line : health) out << line << "\n";
  return DONE;
}

int cloud_logout(const config::Settings& settings, const config::Environment& env, std::ostream& out, std::ostream& err) {
  // Read before the removal and used only in the closing message; it stays empty when the settings
  // cannot be read.
  std::string number_id;
  try {
    number_id = read_cloud_settings(settings.KELVO_HOME, env).WHATSAPP_PHONE_NUMBER_ID;
  } catch (const config::SettingsError&) {
    // Removed all the same: logout is how a broken set-up is undone.
  }
  std::error_code error;
  // Takes the whole folder, so the chats' windows, the ids seen, the owner's id and the latest
  // texts go too. An absent folder is no error, so a second logout succeeds as well. The spool
  // lies outside it and survives.
  fs::remove_all(cloud_folder(settings.KELVO_HOME), error);
  if (error) {
    err << "kelvo bridge logout: " << cloud_folder(settings.KELVO_HOME).string() << " cannot be removed: " << error.message() << "\n";
    return FAILED;
  }
  // The outcome is not looked at, as the settings are already gone by now.
  fs::remove(bridge_folder(settings.KELVO_HOME) / "status.json", error);
  (void)sync_folder(bridge_folder(settings.KELVO_HOME));
  out << "The WhatsApp Cloud API settings of this home are removed"
      << (number_id.empty() ? std::string() : " (phone number id " + number_id + ")")
      << ". Meta still posts to your webhook until you remove it in the app dashboard (WhatsApp > Configuration).\n";
  if (const std::size_t waiting = spooled(settings.KELVO_HOME); waiting > 0) {
    out << waiting << " message(s) stay in the spool; they reach Kelvo when a bridge runs again.\n";
  }
  return DONE;
}

}  // namespace kelvo::bridge::cloud
