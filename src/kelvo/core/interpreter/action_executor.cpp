#include "kelvo/core/interpreter/action_executor.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string_view>

#include "kelvo/core/logging/log.h"
#include "kelvo/core/prompts/messages.h"
#include "kelvo/core/text/json_writer.h"
#include "kelvo/core/text/text_form.h"
#include "kelvo/core/text/unicode.h"
#include "kelvo/schema/members.h"

namespace kelvo::core::interpreter {
namespace {

// The kinds of value by the names the prompts' model knows them by.
std::string_view kind_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: return "str";
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "dict";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "int";
    case Json::value_t::number_float: return "float";
    default: return "NoneType";
  }
}

// An integer as is, a fraction without it, a decimal text with white space around it.
std::int64_t task_id(const Json& value) {
  const auto refuse = [&] { throw std::invalid_argument("cannot read " + schema::describe(value) + " as a task id"); };
  if (value.is_number_integer() && !(value.is_number_unsigned() && value.get<std::uint64_t>() > INT64_MAX)) {
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    const double number = std::trunc(value.get<double>());
    if (!std::isfinite(number) || std::fabs(number) >= 9.2e18) refuse();
    return static_cast<std::int64_t>(number);
  }
  if (!value.is_string()) refuse();
  std::string digits = text::trim(value.get_ref<const std::string&>());
  if (!digits.empty() && digits.front() == '+') digits.erase(0, 1);
  std::int64_t id = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) refuse();
  return id;
}

Json entry(const Json& args, const char* name) {
  const auto found = args.find(name);
  return found == args.end() ? Json() : *found;
}

// `args` as a list: itself when it is one, else a list of `single`.
Json as_list(const Json& args, const Json& single) { return args.is_array() ? args : Json::array({single}); }

void require_map(const Json& args, std::string_view what) {
  if (!args.is_object()) throw std::invalid_argument(fmt::format("{} needs a map of arguments, got {}", what, kind_name(args)));
}

using Kind = ActionResult::Kind;

ActionResult success(const std::string& words) { return {Kind::Success, "SUCCESS: " + words}; }
ActionResult data(const Json& value) { return {Kind::Data, "DATA: " + text::to_json_text(value)}; }
ActionResult failure(const std::string& words) { return {Kind::Error, "ERROR: " + words}; }

using Handler = ActionResult (*)(EngineContext&, TaskAllowance&, const std::string& command, const Json& args);

ActionResult identity_update(EngineContext& context, TaskAllowance&, const std::string& command, const Json& args) {
  if (!args.is_object()) {
    logging::warning(fmt::format("Action {} requires a dict, got {}", command, kind_name(args)));
    return failure("Requires a dictionary.");
  }
  context.identity_manager.update_identity(args);
  Json keys = Json::array();
  for (const auto& [key, value] : args.items()) keys.push_back(key);
  logging::success("Identity updated with keys: " + logging::quoted(text::to_text(keys), logging::QUOTED_MODEL_ANSWER));
  return success("Identity updated.");
}

ActionResult identity_fetch(EngineContext& context, TaskAllowance&, const std::string&, const Json& args) {
  const Json identity = context.identity_manager.get_identity();
  const bool everything =
      args == "all" || (args.is_array() && std::find(args.begin(), args.end(), Json("all")) != args.end());
  if (everything) return data(identity);
  Json found = Json::object();
  for (const Json& requested : as_list(args, text::to_text(args))) {
    const std::string key = text::to_text(requested);
    if (found.contains(key)) continue;
    found[key] = identity.contains(key) ? identity[key] : Json("Not found");
  }
  return data(found);
}

ActionResult identity_remove(EngineContext& context, TaskAllowance&, const std::string&, const Json& args) {
  const Json removed = context.identity_manager.remove_identity_keys(as_list(args, text::to_text(args)));
  logging::success("Removed identity keys: " + logging::quoted(text::to_text(removed), logging::QUOTED_MODEL_ANSWER));
  return success("Removed: " + text::to_text(removed));
}

ActionResult schedule_add(EngineContext& context, TaskAllowance& allowance, const std::string&, const Json& args) {
  if (!allowance.may_add()) {
    logging::warning(fmt::format("Schedule not created: this run added {} tasks already", MAX_TASKS_ADDED_PER_RUN));
    return failure(fmt::format(
        "Scheduling failed: one conversation can add at most {} tasks, and this one has added {} already; tell {} "
        "to ask for the rest in another message.",
        MAX_TASKS_ADDED_PER_RUN, MAX_TASKS_ADDED_PER_RUN, prompts::owner_name(context.identity_manager.get_identity())));
  }
  require_map(args, "schedules add");
  const schedules::JobFields fields{entry(args, "title"),        entry(args, "mode"),
                                    entry(args, "fixed_content"), entry(args, "trigger_type"),
                                    entry(args, "trigger_args"), entry(args, "fetch_module"),
                                    entry(args, "fetch_args"),   entry(args, "start_date"),
                                    entry(args, "end_date")};
  const Result<schedules::Job> added = context.schedules_manager.add_job(fields);
  if (added.code() == Code::PastTime) {
    logging::warning("Blocking past-time schedule attempt.");
    context.channel.send_message(context.master,
                                 {past_time_message(context.identity_manager.get_identity()), channel::Author::Kelvo});
    return {Kind::PastTime, std::string(PAST_TIME_ERROR)};
  }
  if (added.ok()) {
    const std::string id = std::to_string(added->id);
    allowance.added_one();
    logging::success("Task scheduled successfully (ID: " + id + ")");
    return success("Created task with ID: " + id);
  }
  logging::error("Schedules manager returned None for add_job");
  // The reason names the field or the limit, so the model can tell the owner.
  return failure("Scheduling failed: " + added.status().message());
}

ActionResult schedule_list(EngineContext& context, TaskAllowance&, const std::string&, const Json&) {
  return data(context.schedules_manager.get_jobs());
}

ActionResult schedule_update(EngineContext& context, TaskAllowance&, const std::string&, const Json& args) {
  require_map(args, "schedules update");
  const Json db_id = entry(args, "id");
  const Json updates = args.contains("updates") ? args["updates"] : Json::object();
  if (text::is_blank(db_id) || text::is_blank(updates)) return failure("Update requires 'id' and 'updates' dictionary.");
  return context.schedules_manager.update_job(task_id(db_id), updates).ok() ? success("Schedule updated.")
                                                                            : failure("Schedule update failed.");
}

ActionResult schedule_remove(EngineContext& context, TaskAllowance&, const std::string&, const Json& args) {
  std::vector<std::int64_t> ids;
  for (const Json& id : as_list(args, args)) ids.push_back(task_id(id));  // all before any removal
  Json results = Json::array();
  for (const std::int64_t id : ids) {
    const bool removed = context.schedules_manager.remove_job_by_id(id);
    results.push_back(fmt::format("ID {}: {}", id, removed ? "Removed" : "Not found"));
  }
  logging::info("Schedule removal results: " + logging::quoted(text::to_text(results), logging::QUOTED_MODEL_ANSWER));
  std::string joined;
  for (const Json& result : results) joined += (joined.empty() ? "" : ", ") + result.get<std::string>();
  return success(joined);
}

ActionResult web_search(EngineContext& context, TaskAllowance&, const std::string&, const Json& args) {
  if (!context.web_search_manager) context.web_search_manager.emplace(context.bind_web_search());
  require_map(args, "web_search search");
  const Result<Json> outcome = context.web_search_manager->search(args);
  if (!outcome.ok()) return failure("Web search provider returned: " + outcome.status().message());
  return data(*outcome);
}

struct Route {
  std::string_view module;
  std::string_view command;
  Handler handler;
};

constexpr Route ROUTES[] = {
    {"identity", "update", identity_update},   {"identity", "add", identity_update},
    {"identity", "fetch", identity_fetch},     {"identity", "remove", identity_remove},
    {"schedules", "add", schedule_add},        {"schedules", "fetch", schedule_list},
    {"schedules", "update", schedule_update},  {"schedules", "remove", schedule_remove},
    {"schedules", "delete", schedule_remove},  {"web_search", "search", web_search},
};

// "Identity Module" -> "identity": lower case, every "module" taken out, trimmed.
std::string module_name(const Json& module) {
  std::string name = text::to_lower(text::to_text(module));
  for (size_t at = name.find("module"); at != std::string::npos; at = name.find("module", at)) name.erase(at, 6);
  return text::trim(name);
}

}  // namespace

std::string past_time_message(const Json& identity) { return prompts::for_owner(prompts::PAST_TIME_ERROR_MESSAGE, identity); }

ActionResult execute_action(EngineContext& context, const Json& action, TaskAllowance& allowance) {
  try {
    const Json empty = "";
    const Json none;
    const bool is_map = action.is_object();
    const std::string module = module_name(is_map ? action.value("module", empty) : empty);
    const std::string command = text::to_lower(text::to_text(is_map ? action.value("command", empty) : empty));
    const Json& args = is_map && action.contains("args") ? action["args"] : none;
    logging::info("⚡ EXECUTING ACTION: " + logging::quoted(module + ":" + command, logging::QUOTED_SENDER) +
                  " | Args: " + logging::quoted(text::to_json_text(args), logging::QUOTED_MODEL_ANSWER));
    try {
      for (const Route& route : ROUTES) {
        if (route.module == module && route.command == command) {
          return route.handler(context, allowance, command, args);
        }
      }
      logging::warning("Unknown module or command: " + logging::quoted(module + ":" + command, logging::QUOTED_SENDER));
      return failure("Unknown module '" + module + "' or command '" + command + "'.");
    } catch (const std::exception& e) {
      logging::error(std::string("Action Execution Exception: ") + e.what());
      return failure(e.what());
    }
  } catch (...) {
    // Nothing but a failing allocation gets here; the run must still go on.
    return {Kind::Error, "ERROR: the action could not be carried out"};
  }
}

}  // namespace kelvo::core::interpreter
