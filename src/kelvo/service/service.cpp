#include "kelvo/service/service.h"

#include <fmt/format.h>
#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include "kelvo/bridge/supervisor.h"
#include "kelvo/core/files/private_directory.h"
#include "kelvo/core/http/server_sockets.h"
#include "kelvo/core/identity/identity_store.h"
#include "kelvo/core/interpreter/conversation.h"
#include "kelvo/core/logging/stderr_sink.h"
#include "kelvo/core/memory/memory_store.h"
#include "kelvo/core/schedules/scheduler.h"
#include "kelvo/core/storage/database.h"
#include "kelvo/core/text/unicode.h"
#include "kelvo/core/prompts/prompt_filler.h"
#include "kelvo/routes/webhook_routes.h"
#include "kelvo/service/connection_pool.h"
#include "kelvo/service/conversation_worker.h"
#include "kelvo/service/task_delivery.h"

namespace kelvo::service {
namespace {

namespace config = core::config;
namespace logging = core::logging;

// One pool thread serves one connection for its keep-alive life: room for a
// bridge, a console and a benchmark client's connections at once.
constexpr size_t SERVER_THREADS = 64;
constexpr size_t KEEP_ALIVE_REQUESTS = 1'000'000;
// An idle kept-alive connection is closed after this; a stop waits for them.
constexpr time_t KEEP_ALIVE_SECONDS = 2;

void warn_about_settings(const config::Settings& settings) {
  if (core::text::keep_digits(settings.MASTER_NUMBER).empty()) {
    logging::warning("MASTER_NUMBER holds no digit, so every sender will be refused; run \"kelvo onboard\" to set it");
  }
  if (settings.GROQ_API_KEYS.empty()) {
    logging::warning("No Groq API key is set, so every message gets the set-up advice; run \"kelvo onboard\" to add one");
  }
}

void configure(httplib::Server& server) {
  core::http::use_system_sockets(server);  // a taken port is an error, not a silent second server
  server.new_task_queue = [] { return new ConnectionPool(SERVER_THREADS); };
  server.set_keep_alive_max_count(KEEP_ALIVE_REQUESTS);
  server.set_keep_alive_timeout(KEEP_ALIVE_SECONDS);
  server.set_payload_max_length(routes::MAX_BODY_BYTES);
  server.set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
    response.status = 500;
    response.set_content(R"({"status":"error","message":"internal error"})", "application/json");
  });
}

// Blocks SIGINT and SIGTERM in every thread; the caller waits for them with sigwait.
sigset_t block_stop_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

int run(const config::Settings& settings, const std::string& host, int port, bool supervise_bridge) {
  const sigset_t stop_signals = block_stop_signals();  // before any thread starts
  // The service's own log: its level, the keys masked in every line, and
  // batches from a thread of its own, as many threads log at once from here on.
  logging::StderrSink log(settings.LOG_LEVEL);
  std::vector<std::string> secrets = settings.GROQ_API_KEYS;
  secrets.push_back(settings.TAVILY_API_KEY);
  log.set_secrets(std::move(secrets));
  log.background(true);
  const logging::Installation installed(log);
  warn_about_settings(settings);

  core::storage::Database database(core::storage::database_file(settings.KELVO_HOME),
                                   core::storage::schema_migrations(), core::storage::Opening::TrustCleanStop);
  if (auto loose = core::files::loose_mode_warning(settings.KELVO_HOME)) logging::warning(*loose);
  core::identity::IdentityStore identity(database);
  core::memory::MemoryStore memory(database, settings.HISTORY_LIMIT);
  const core::http::HttpClient http;
  const core::llm::LlmGateway gateway(http, settings);
  const core::prompts::PromptFiller filler(identity, settings.TIMEZONE);
  const whatsapp::BridgeClient bridge(http);
  const core::web_search::SearchClient scheduled_search(http, settings);
  core::schedules::ScheduleRegistry registry(database, settings.TIMEZONE);
  const TaskDelivery delivery({identity, memory, gateway, scheduled_search, filler, bridge, settings.MASTER_NUMBER});
  core::schedules::Scheduler scheduler(registry, [&](const core::schedules::Job& job) { return delivery.deliver(job); });

  core::interpreter::EngineContext engine{identity, memory, registry, gateway, filler, bridge,
                                          [&] { return core::web_search::SearchClient(http, settings); },
                                          settings.MASTER_NUMBER};
  ConversationWorker worker([&engine](const std::string& number, const std::string& message) {
    core::interpreter::handle_conversation(engine, number, message);
  });

  httplib::Server server;
  configure(server);
  routes::register_routes(
      server, {settings.MASTER_NUMBER, gateway,
               [&worker](const std::string& number, const std::string& message) { return worker.submit(number, message); },
               [] { return config::read_settings(); }, std::filesystem::temp_directory_path(), settings.KELVO_HOME,
               [&worker] { return worker.pending(); }});
  if (!server.bind_to_port(host, port)) {
    logging::error(fmt::format("Cannot listen on {}:{}: the port is in use or the address is not available here", host, port));
    return 1;
  }

  scheduler.start();
  const auto bridge_child = bridge::supervise_bridge(settings.KELVO_HOME, supervise_bridge);
  std::atomic<bool> signalled{false};
  std::thread stopper([&] {
    int received = 0;
    sigwait(&stop_signals, &received);
    signalled = true;
    logging::info(fmt::format("Received {}; stopping", received == SIGINT ? "SIGINT" : "SIGTERM"));
    server.stop();
  });
  logging::info(fmt::format("Listening on http://{}:{}", host, port));
  server.listen_after_bind();
  if (!signalled) {
    logging::error("The server stopped listening on its own; stopping");
    pthread_kill(stopper.native_handle(), SIGTERM);
  }
  stopper.join();

  const size_t left = worker.stop(STOP_GRACE);
  if (left > 0) logging::warning(fmt::format("{} accepted message(s) were left unprocessed at stop", left));
  scheduler.stop();
  if (bridge_child) bridge_child->stop();  // after the last reply went out through it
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
