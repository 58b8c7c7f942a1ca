#include "kelvo/core/interpreter/conversation.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "kelvo/core/interpreter/clean_json.h"
#include "kelvo/core/interpreter/reports.h"
#include "kelvo/core/interpreter/worker_loop.h"
#include "kelvo/core/logging/log.h"
#include "kelvo/core/prompts/messages.h"
#include "kelvo/core/prompts/templates.h"
#include "kelvo/core/text/json_reader.h"
#include "kelvo/core/text/unicode.h"
#include "kelvo/schema/members.h"
#include "kelvo/schema/router_response.h"

namespace kelvo::core::interpreter {
namespace {

// The worker prompt of each module the router may choose, compared exactly.
const std::pair<std::string_view, const std::string*> WORKER_TEMPLATES[] = {
    {"identity", &prompts::IDENTITY_WORKER_PROMPT},
    {"schedules", &prompts::SCHEDULES_WORKER_PROMPT},
    {"web_search", &prompts::WEB_SEARCH_WORKER_PROMPT},
};

const std::string* worker_template_for(const std::string& module_name) {
  for (const auto& [module, worker_template] : WORKER_TEMPLATES) {
    if (module == module_name) return worker_template;
  }
  return nullptr;
}

void run(EngineContext& context, const std::string& number, const std::string& user_message) {
  logging::info("🚀 STARTING CONVERSATION for " + logging::quoted(number, logging::QUOTED_SENDER));
  context.channel.set_typing(number, true);
  auto send = [&](const std::string& text, channel::Author author = channel::Author::Kelvo) {
    context.channel.send_message(number, {text, author});
  };

  const std::string clean_msg = text::trim(text::to_lower(user_message));
  if (clean_msg == "/i" || clean_msg == "/identity") {
    logging::info("Intercepted special command: /identity");
    send(format_identity_report(context.identity_manager.get_identity()));
    return;
  }
  if (clean_msg == "/s" || clean_msg == "/schedules") {
    logging::info("Intercepted special command: /schedules");
    send(format_schedules_report(context.schedules_manager.get_jobs()));
    return;
  }

  context.memory_manager.add_message(number, "user", user_message);
  logging::info("Stage 1: Routing Query...");
  std::vector<schema::ChatMessage> history_for_router = {
      {"system", context.filler.format_prompt(prompts::ROUTER_PROMPT)}};
  for (auto& message : context.memory_manager.get_history(number)) history_for_router.push_back(std::move(message));
  const auto answer = context.gateway.get_response_with_system(history_for_router);
  if (!answer.ok()) return answer_engine_unavailable(context, number, answer.status());
  const std::optional<std::string>& raw_router_res = *answer;

  std::optional<schema::RouterResponse> router_res;
  try {
    if (!raw_router_res) throw std::runtime_error("the model gave no answer (its message had no content)");
    const std::string clean_router_json = clean_json_response(*raw_router_res);
    const Json router_data = text::read_json(clean_router_json);
    router_res = schema::RouterResponse::from_json(router_data);
    logging::success(fmt::format("Router Decision: {} | Thought: {}", logging::quoted_or_none(router_res->module),
                                 logging::quoted_or_none(router_res->thought)));
  } catch (const std::exception& e) {
    logging::error(fmt::format("Router Parsing Failed: {} | Raw: {}", e.what(), logging::quoted_or_none(raw_router_res)));
    send("I encountered a routing error, Boss.");
    return;
  }

  const std::string module = router_res->module.value_or("");
  if (module.empty() || text::to_lower(module) == "null") {
    logging::info("Query routed to General Chat.");
    const std::string response = router_res->response.value_or("");
    if (!response.empty()) {
      store_and_send_reply(context, number, response);
      logging::success("General response delivered.");
    } else {
      logging::warning("Router picked null module but provided no response.");
      send("I'm not sure how to respond to that, Boss.");
    }
    return;
  }

  const std::string module_name = text::to_lower(module);
  logging::info("Stage 2: Activating " + text::to_upper(module_name) + " Worker...");
  const std::string* worker_template = worker_template_for(module_name);
  if (worker_template == nullptr) {
    logging::error("Unknown module requested by router: " + logging::quoted(module_name, logging::QUOTED_SENDER));
    send("I'm not equipped to handle that module yet, Boss.");
    return;
  }
  run_worker_loop(context, number, user_message, module_name, *worker_template);
}

// The identity, or an empty one when the database cannot give it either.
Json identity_if_readable(EngineContext& context) {
  try {
    return context.identity_manager.get_identity();
  } catch (const std::exception&) {
    return Json::object();
  }
}

}  // namespace

bool is_slash_command(std::string_view user_message) {
  const std::string clean_msg = text::trim(text::to_lower(user_message));
  return clean_msg == "/i" || clean_msg == "/identity" || clean_msg == "/s" || clean_msg == "/schedules";
}

void handle_conversation(EngineContext& context, const std::string& number, const std::string& user_message) {
  try {
    run(context, number, user_message);
  } catch (const core::storage::DatabaseError& e) {
    logging::error(fmt::format("Conversation run for {} ended early: {}", logging::quoted(number, logging::QUOTED_SENDER),
                               e.what()));
    // Said where the owner can hear it: what they wrote may not have been kept.
    context.channel.send_message(
        number, {prompts::for_owner(prompts::STORAGE_FAILED_MESSAGE, identity_if_readable(context)), channel::Author::Kelvo});
  } catch (const std::exception& e) {
    logging::error(fmt::format("Conversation run for {} ended early: {}", logging::quoted(number, logging::QUOTED_SENDER),
                               e.what()));
  } catch (...) {
    logging::error(fmt::format("Conversation run for {} ended early: an unexpected failure",
                               logging::quoted(number, logging::QUOTED_SENDER)));
  }
}

}  // namespace kelvo::core::interpreter
