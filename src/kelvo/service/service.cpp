#include "kelvo/service/service.h"

#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "kelvo/bridge/program.h"
#include "kelvo/bridge/supervisor.h"
#include "kelvo/core/files/private_directory.h"
#include "kelvo/core/files/process_lock.h"
#include "kelvo/core/http/server.h"
#include "kelvo/core/prompts/messages.h"
#include "kelvo/core/identity/identity_store.h"
#include "kelvo/core/interpreter/conversation.h"
#include "kelvo/core/local/home_sockets.h"
#include "kelvo/core/local/local_callers.h"
#include "kelvo/core/local/local_token.h"
#include "kelvo/core/media/media_reader.h"
#include "kelvo/core/logging/stderr_sink.h"
#include "kelvo/core/memory/memory_store.h"
#include "kelvo/core/schedules/scheduler.h"
#include "kelvo/core/storage/database.h"
#include "kelvo/core/text/unicode.h"
#include "kelvo/core/prompts/prompt_filler.h"
#include "kelvo/health/health_store.h"
#include "kelvo/routes/voice_file.h"
#include "kelvo/routes/webhook_routes.h"
#include "kelvo/service/conversation_worker.h"
#include "kelvo/service/inbox.h"
#include "kelvo/service/outbox.h"
#include "kelvo/service/owner_notices.h"
#include "kelvo/service/stop_signals.h"
#include "kelvo/service/task_delivery.h"

namespace kelvo::service {
namespace {

namespace config = core::config;
namespace logging = core::logging;

void warn_about_settings(const config::Settings& settings) {
  if (core::text::keep_digits(settings.MASTER_NUMBER).empty()) {
    logging::warning("MASTER_NUMBER holds no digit, so every sender will be refused; run \"kelvo onboard\" to set it");
  }
  if (settings.GROQ_API_KEYS.empty()) {
    logging::warning("No Groq API key is set, so every message gets the set-up advice; run \"kelvo onboard\" to add one");
  }
}

// How the fixed replies name the owner; "Boss" when the identity cannot be read.
std::string owner_name_if_readable(core::identity::IdentityStore& identity) {
  try {
    return core::prompts::owner_name(identity.get_identity());
  } catch (const std::exception&) {
    return core::prompts::owner_name(Json::object());
  }
}

// The owner's words for what a run is about: who wrote, and the start of it.
std::string about(const TakenMessage& message) {
  return fmt::format("the message from {}", logging::quoted(message.sender, logging::QUOTED_SENDER));
}

// One kelvo serve per home: none may fire a reminder or answer a message
// another one handles too.
std::optional<core::files::ProcessLock> lock_home(const std::filesystem::path& home) {
  if (const Status prepared = core::files::prepare_private_directory(home); !prepared.ok()) {
    logging::error(fmt::format("KELVO_HOME {} {}", home.string(), prepared.message()));
    return std::nullopt;
  }
  core::files::ProcessLock lock(home / "kelvo.lock", false);
  if (lock.held()) return lock;
  if (lock.taken()) {
    logging::error(fmt::format("Another kelvo serve{} runs for KELVO_HOME {}; stop it, or give this one a KELVO_HOME of "
                               "its own",
                               lock.holder() ? fmt::format(" (PID {})", *lock.holder()) : "", home.string()));
  } else {
    logging::error("KELVO_HOME cannot be locked for this service: " + lock.problem() +
                   "; set KELVO_HOME to a writable directory");
  }
  return std::nullopt;
}

// The home's socket for local processes, and the trust its TCP routes keep;
// nothing after an ERROR line when the home cannot have them.
struct LocalAccess {
  std::filesystem::path socket;
  core::local::LocalTrust trust;
  bool own_bridge = false;
};

std::optional<LocalAccess> prepare_local_access(const config::Settings& settings, const std::string& host) {
  const std::filesystem::path& home = settings.KELVO_HOME;
  LocalAccess access{core::local::service_socket(home), {host, std::nullopt}, false};
  for (const auto& socket : {access.socket, core::local::bridge_socket(home)}) {
    if (const auto problem = core::local::socket_path_problem(socket)) {
      logging::error(*problem);
      return std::nullopt;
    }
  }
  if (const Status prepared = core::local::prepare_run_folder(home); !prepared.ok()) {
    logging::error("The service cannot start: " + prepared.message());
    return std::nullopt;
  }
  // Made whether or not it is required, for the tools and bridges that read it.
  auto token = core::local::ensure_local_token(home);
  if (!token.ok()) {
    logging::error("The service cannot start: " + token.status().message());
    return std::nullopt;
  }
  access.own_bridge = bridge::bridge_mode(home) != bridge::BridgeMode::None;
  if (core::local::local_auth_required(settings.LOCAL_AUTH, access.own_bridge, false)) access.trust.token = *token;
  return access;
}

// What local processes must know to reach the service: said once at start.
void tell_local_access(const LocalAccess& access, const config::Settings& settings) {
  const std::string tcp =
      access.trust.token
          ? fmt::format("TCP callers must send the token of {} (LOCAL_AUTH {}{})",
                        core::local::local_token_file(settings.KELVO_HOME).string(), settings.LOCAL_AUTH,
                        settings.LOCAL_AUTH == core::local::LOCAL_AUTH_AUTO ? ", as this home has a bridge of its own" : "")
          : fmt::format("TCP callers need no token (LOCAL_AUTH {})", settings.LOCAL_AUTH);
  logging::info(fmt::format("Local processes of this user reach the service on {}; {}", access.socket.string(), tcp));
}

int run(const config::Settings& settings, const std::string& host, int port, bool supervise_bridge) {
  StopSignals::block();  // before any thread starts
  // The service's own log: its level, the keys masked in every line, and
  // batches from a thread of its own, as many threads log at once from here on.
  logging::StderrSink log(settings.LOG_LEVEL);
  log.set_secrets(settings.secrets());
  const logging::Installation installed(log);

  const auto home_lock = lock_home(settings.KELVO_HOME);
  if (!home_lock) return 1;
  const auto local_access = prepare_local_access(settings, host);
  if (!local_access) return 1;
  warn_about_settings(settings);
  if (auto loose = core::files::loose_mode_warning(settings.KELVO_HOME)) logging::warning(*loose);
  const std::filesystem::path temp_dir = std::filesystem::temp_directory_path();
  if (const size_t removed = routes::remove_stale_voice_files(temp_dir); removed > 0) {
    logging::info(fmt::format("Removed {} voice note file(s) that a killed process left in {}", removed, temp_dir.string()));
  }

  core::storage::Database database(core::storage::database_file(settings.KELVO_HOME),
                                   core::storage::schema_migrations(), core::storage::Opening::TrustCleanStop);
  // Before everything that writes: it rides along their writes, and is stopped last.
  health::HealthStore health(database);
  core::identity::IdentityStore identity(database);
  core::memory::MemoryStore memory(database, settings.HISTORY_LIMIT);
  const core::http::HttpClient http;
  const core::llm::LlmGateway gateway(http, settings);
  const core::prompts::PromptFiller filler(identity, settings.TIMEZONE);
  const whatsapp::BridgeClient bridge(http, whatsapp::BridgeAddress::of_home(settings.KELVO_HOME, local_access->own_bridge));
  OwnerNotices notices(database, identity, settings.MASTER_NUMBER);
  // The one outgoing channel: the bridge, and the outbox for what it does not take.
  Outbox channel(database, bridge, notices, core::time::system_clock(), {}, &health);
  const core::web_search::SearchClient scheduled_search(http, settings);
  core::schedules::ScheduleRegistry registry(database, settings.TIMEZONE);
  const TaskDelivery delivery({identity, memory, gateway, scheduled_search, filler, channel, notices,
                               settings.MASTER_NUMBER, registry.zone(), &health});
  core::schedules::Scheduler scheduler(registry, delivery.steps());

  Inbox inbox(database, core::time::system_clock(), {}, &health);
  for (const TakenMessage& cut_short : inbox.interrupted()) {
    logging::warning(fmt::format("The run of {} was cut short when the service last ended; it is not run again, and "
                                 "the owner is told",
                                 about(cut_short)));
    notices.add_interrupted(cut_short.text);
  }
  if (const size_t waiting = inbox.count(); waiting > 0) {
    logging::info(fmt::format("{} message(s) received before the service last ended wait for their run", waiting));
  }

  core::interpreter::EngineContext engine{identity, memory, registry, gateway, filler, channel,
                                          [&] { return core::web_search::SearchClient(http, settings); },
                                          settings.MASTER_NUMBER};

  const core::media::MediaReader media_reader(core::media::MediaReader::beside_this_program());
  if (::access(media_reader.program().c_str(), X_OK) != 0) {
    logging::warning(fmt::format("{} cannot be run, so pictures and PDFs get the reply that they could not be read; "
                                 "build it beside kelvo (make kelvo)",
                                 media_reader.program().string()));
  }
  core::http::Server server(routes::webhook_routes({
      .master_number = settings.MASTER_NUMBER,
      .gateway = gateway,
      .media_reader = media_reader,
      .hand_off = [&inbox](InboxMessage message,
                           std::function<void(Status)> stored) { inbox.put(std::move(message), std::move(stored)); },
      .take_once = [&inbox](const std::string& bridge_id) { return inbox.take_once(bridge_id); },
      .tell_owner = [&channel](const std::string& number,
                               const std::string& reply) { channel.send_message(number, {reply, core::channel::Author::Kelvo}); },
      .owner_name = [&identity] { return owner_name_if_readable(identity); },
      .read_settings = [] { return config::read_settings(); },
      .temp_dir = temp_dir,
      .kelvo_home = settings.KELVO_HOME,
      .runs_pending = [&inbox] { return inbox.count(); },
      .local_trust = local_access->trust,
      .health = [&health] { return health.figures(); },
  }));
  if (const auto refused = server.start(host, port)) {
    logging::error(fmt::format("Cannot listen on {}:{}: {}", host, port, *refused));
    return 1;
  }
  if (const auto refused = server.start_local(local_access->socket)) {
    logging::error("Cannot listen on the home's socket: " + *refused);
    return 1;
  }
  // What waits in the outbox is tried now, and what the owner is to be told follows.
  channel.start();

  log.background(true);
  std::optional<ConversationWorker> worker;
  worker.emplace(inbox, [&](const TakenMessage& message) {
    core::interpreter::handle_conversation(engine, message.sender, message.text);
  });
  // Read from here on (a signal that came before waits, blocked), and ended
  // before the worker is: the second signal's callback reaches into it.
  std::optional<StopSignals> signals;
  signals.emplace([](const char* name) { logging::info(fmt::format("Received {}; stopping (again to stop at once)", name)); },
                  [&](const char* name) {
                    logging::warning(fmt::format("Received {} again; stopping at once: what waits stays in the inbox", name));
                    worker->interrupt();
                    http.cancel();
                  });
  scheduler.start();
  const auto bridge_child =
      bridge::supervise_bridge(settings.KELVO_HOME, supervise_bridge, {local_access->socket, host, port});

  tell_local_access(*local_access, settings);
  logging::info(fmt::format("Listening on http://{}:{}", host, port));
  signals->wait_for_first();

  // One grace for all: the requests under way, then the run under way; then
  // what they still wait on is cancelled.
  const auto deadline = core::time::system_clock().now() + STOP_GRACE;
  server.stop(STOP_GRACE);
  if (const auto running = worker->running()) {
    const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - core::time::system_clock().now());
    logging::info(fmt::format("Waiting up to {} s for the run of {} to finish", std::max<long>(left.count(), 0),
                              about(*running)));
  }
  if (!worker->stop(deadline)) {
    worker->abandon_running();
    logging::warning(fmt::format("The run under way did not finish; cancelling what it waits on (the model, the "
                                 "search service, the bridge); the owner is told at the next start"));
  }
  channel.stop();  // after the try under way: cancelled, it could not be tried again
  http.cancel();  // the scheduler's firing ends now too
  signals.reset();  // all a second signal would do is done
  worker.reset();
  inbox.end();  // its last answers go out while the server's connections still exist
  scheduler.stop();
  if (bridge_child) bridge_child->stop();  // after the last reply went out through it
  health.stop();  // what changed since the last write, on disk
  if (const size_t waiting = inbox.waiting(); waiting > 0) {
    logging::info(fmt::format("{} message(s) wait in the inbox for the next start", waiting));
  }
  if (const size_t waiting = channel.waiting(); waiting > 0) {
    logging::info(fmt::format("{} message(s) wait in the outbox for the next start", waiting));
  }
  database.mark_clean_stop();
  logging::info("Stopped");
  return 0;
}

}  // namespace

int serve(const config::Settings& settings, const std::string& host, int port, bool supervise_bridge) {
  try {
    return run(settings, host, port, supervise_bridge);
  } catch (const std::exception& e) {
    logging::error(std::string("The service cannot run: ") + e.what());
    return 1;
  }
}

}  // namespace kelvo::service
