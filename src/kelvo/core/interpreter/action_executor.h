#pragma once
// execute_action: carries out one action a module worker planned, as one
// call on the identity store, the schedule registry or the web search
// service, and returns the result string for the model:
//   "SUCCESS: " + text     the service made the change
//   "DATA: " + JSON text   what the model asked for (the one-line writer)
//   "ERROR: " + text       the action failed
//   "PAST_TIME_ERROR"      the registry refused a schedule whose time has
//                          passed; the owner (`master`) was told at once
// The action is a map with "module", "command" and "args" (each may be
// missing). Every action is logged before it runs. Never throws: a failure
// of any kind becomes "ERROR: " + its message, logged at ERROR. A schedule
// removal converts every id before it removes any, so a bad id removes
// nothing.
#include <string>
#include <string_view>

#include "kelvo/core/interpreter/engine_context.h"
#include "kelvo/core/text/json.h"

namespace kelvo::core::interpreter {

inline constexpr std::string_view PAST_TIME_ERROR = "PAST_TIME_ERROR";

// What one action gave: its kind, and the result string the model reads.
struct ActionResult {
  enum class Kind { Success, Data, Error, PastTime };
  Kind kind;
  std::string text;
};

ActionResult execute_action(EngineContext& context, const Json& action);

// PAST_TIME_ERROR_MESSAGE for the owner of `identity`: its "owner" value, or "Boss".
std::string past_time_message(const Json& identity);

}  // namespace kelvo::core::interpreter
