#pragma once
// Real services over a fresh database in a temporary directory, bound in one
// engine context as the service binds them, with the clock of the schedule
// registry at 2026-04-18 10:30:00 and the outside parties wherever the test
// serves its fakes, the replies going through the service's outgoing channel:
// for tests of the engine and the executor.
#include <string>
#include <vector>

#include "kelvo/core/interpreter/engine_context.h"
#include "kelvo/service/outbox.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace kelvo::testing {

struct Parties {
  std::string model_url = "http://127.0.0.1:9";  // nothing listens there
  std::vector<std::string> keys = {};
  int bridge_port = 9;
  std::string tavily_url = "http://127.0.0.1:9";
  core::llm::Timeouts timeouts = {};
  whatsapp::BridgeTimeouts bridge_timeouts = {};
  std::string master = "+92 300 1234567";
  std::string zone = "Europe/London";
};

struct EngineWorld {
  explicit EngineWorld(const Parties& parties);

  TempDir home;
  core::http::HttpClient http;
  core::storage::Database database;
  core::identity::IdentityStore identity;
  core::memory::MemoryStore memory;
  ManualClock clock;
  core::schedules::ScheduleRegistry registry;
  core::llm::LlmGateway gateway;
  core::prompts::PromptFiller filler;
  whatsapp::BridgeClient bridge;
  service::OwnerNotices notices;
  service::Outbox channel;  // the service's channel: the bridge and the outbox (its thread not started)
  core::interpreter::EngineContext context;
};

}  // namespace kelvo::testing
