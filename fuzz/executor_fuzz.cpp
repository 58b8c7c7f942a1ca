// Any action a model could plan, run against real services on a database in
// a temporary directory: execute_action must never throw or crash, and its
// result is always one of the four forms. Bytes that are not JSON are tried
// as a text action. The bridge and the search service are not there, so a
// past-time notice or a search fails fast, as it can in the service.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "driver/scratch_dir.h"
#include "kelvo/core/interpreter/action_executor.h"
#include "kelvo/core/logging/stderr_sink.h"
#include "kelvo/core/text/json_reader.h"
#include "kelvo/service/outbox.h"

namespace {

namespace fs = std::filesystem;
using namespace kelvo::core;

// Memory-backed where there is one: every action that changes something syncs the database.
fs::path scratch_base() { return fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path(); }

struct Services {
  const ScratchDir scratch{scratch_base()};  // first: removed after the database is closed
  fs::path home = scratch.path();
  storage::Database database{storage::database_file(home)};
  identity::IdentityStore identity{database};
  memory::MemoryStore memory{database, 20};
  schedules::ScheduleRegistry registry{database, "Europe/London"};
  kelvo::core::http::HttpClient http;
  llm::LlmGateway gateway{http, {}, "model", "whisper", "http://127.0.0.1:9"};
  prompts::PromptFiller filler{identity, "Europe/London"};
  kelvo::whatsapp::BridgeClient bridge{http, 9};  // nothing listens there: the notices wait in the outbox
  kelvo::service::OwnerNotices notices{database, identity, "+1 23"};
  kelvo::service::Outbox channel{database, bridge, notices};
  interpreter::EngineContext context{identity, memory, registry, gateway, filler, channel,
                                     [this] { return web_search::SearchClient(http, "", "http://127.0.0.1:9"); },
                                     "+1 23"};
};

bool has_form(const std::string& result) {
  return result == "PAST_TIME_ERROR" || result.rfind("SUCCESS: ", 0) == 0 || result.rfind("DATA: ", 0) == 0 ||
         result.rfind("ERROR: ", 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static logging::StderrSink quiet(logging::Level::Error);
  static const logging::Installation installed(quiet);
  static Services services;
  const std::string raw(reinterpret_cast<const char*>(data), size);
  const kelvo::Json action = text::try_read_json(raw).value_or(kelvo::Json(raw));
  interpreter::TaskAllowance allowance;  // each input is a run of its own
  if (!has_form(interpreter::execute_action(services.context, action, allowance).text)) std::abort();
  return 0;
}
