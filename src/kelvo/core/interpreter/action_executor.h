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
// nothing. One run adds at most MAX_TASKS_ADDED_PER_RUN tasks; the registry
// keeps at most schedules::MAX_TASKS. A refused schedule's result names the
// reason, so the model can tell the owner.
#include <string>
#include <string_view>

#include "kelvo/core/interpreter/engine_context.h"
#include "kelvo/core/text/json.h"

namespace kelvo::core::interpreter {

inline constexpr std::string_view PAST_TIME_ERROR = "PAST_TIME_ERROR";
inline constexpr int MAX_TASKS_ADDED_PER_RUN = 20;

// What one action gave: its kind, and the result string the model reads.
struct ActionResult {
  enum class Kind { Success, Data, Error, PastTime };
  Kind kind;
  std::string text;
};

// What one conversation run may still do: a runaway answer cannot fill the
// registry. The worker loop holds one for its run.
class TaskAllowance {
 public:
  bool may_add() const { return added_ < MAX_TASKS_ADDED_PER_RUN; }
  void added_one() { ++added_; }

 private:
  int added_ = 0;
};

ActionResult execute_action(EngineContext& context, const Json& action, TaskAllowance& allowance);

// PAST_TIME_ERROR_MESSAGE for the owner of `identity`: its "owner" value, or "Boss".
std::string past_time_message(const Json& identity);

}  // namespace kelvo::core::interpreter
