/*
 * Reads the worker's parsed JSON object into an AIResponse and writes an Action back out for the
 * executor. AIResponse::from_json checks the object first and then reads its members one after
 * another, so the first fault found is the one thrown. The action list passes each element to
 * Action::from_json and puts its position in front of that element's error.
 */
#include "kelvo/schema/ai_response.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "kelvo/schema/members.h"

namespace kelvo::schema {
namespace {

// Both status_value and parse_status search this table; a new Status needs a row here, a larger
// array size and its text in the read_status message.
constexpr std::array<std::pair<Status, std::string_view>, 4> STATUS_VALUES{{
    {Status::DONE, "done"},
    {Status::AWAITING_DATA, "awaiting_data"},
    {Status::NEEDS_CLARITY, "needs_clarity"},
    {Status::ERROR, "error"},
}};

Status read_status(const Json& object, std::string_view record) {
  const auto found = object.find("status");
  if (found == object.end()) throw SchemaError(fmt::format("{}: member \"status\" is missing", record));
  if (found->is_string()) {
    // A string outside the table and a value of another kind both fall through to the throw below.
    if (const auto status = parse_status(found->get_ref<const std::string&>())) return *status;
  }
  throw SchemaError(fmt::format(
      "{}: member \"status\" must be one of \"done\", \"awaiting_data\", \"needs_clarity\", \"error\", got {}", record,
      describe(*found)));
}

std::vector<Action> read_actions(const Json& object, std::string_view record) {
  const auto found = object.find("actions");
  if (found == object.end()) return {};
  if (!found->is_array()) {
    throw SchemaError(fmt::format("{}: member \"actions\" must be a list, got {}", record, describe(*found)));
  }
  std::vector<Action> actions;
  actions.reserve(found->size());
  for (size_t i = 0; i < found->size(); ++i) {
    try {
      actions.push_back(Action::from_json((*found)[i]));
    } catch (const SchemaError& error) {
      // Rethrown with the zero-based position, so a fault in the second element is reported under
      // actions[1].
      throw SchemaError(fmt::format("{}: actions[{}]: {}", record, i, error.what()));
    }
  }
  return actions;
}

}  // namespace

std::string_view status_value(Status status) {
  for (const auto& [member, value] : STATUS_VALUES) {
    if (member == status) return value;
  }
  return "error";
}

std::optional<Status> parse_status(std::string_view value) {
  for (const auto& [member, text] : STATUS_VALUES) {
    if (text == value) return member;
  }
  return std::nullopt;
}

Action Action::from_json(const Json& value) {
  constexpr std::string_view record = "Action";
  require_object(value, record);
  Action out;
  // An absent member gives an empty string and null gives no value; to_map keeps the two apart as
  // "" and null.
  out.module = text_or_null(value, "module", record, std::string());
  out.command = text_or_null(value, "command", record, std::string());
  if (const auto found = value.find("args"); found != value.end()) out.args = *found;
  return out;
}

Json to_map(const Action& action) {
  Json out = Json::object();
  out["module"] = action.module ? Json(*action.module) : Json(nullptr);
  out["command"] = action.command ? Json(*action.command) : Json(nullptr);
  out["args"] = action.args;
  return out;
}

AIResponse AIResponse::from_json(const Json& value) {
  constexpr std::string_view record = "AIResponse";
  require_object(value, record);
  AIResponse out;
  out.thought = optional_text(value, "thought", record);
  out.reply = optional_text(value, "reply", record);
  out.status = read_status(value, record);
  out.actions = read_actions(value, record);
  return out;
}

}  // namespace kelvo::schema
