#pragma once
// The worker's plan for one turn (AIResponse), its Status and its Actions, built
// from the members of the worker's JSON object. Members a record does not name
// are ignored; "context_cache" is accepted whatever it holds and never read.
//
//   AIResponse: "status" is required and must be one of the four JSON values;
//     "thought" and "reply" are text, absent or null reading as no value;
//     "actions" is a list of objects, an empty list when absent.
//   Action: "module" and "command" are text, empty when absent and no value
//     (JSON null, text form "None") when null; "args" is any JSON value, null
//     when absent.
// Any other kind of value fails with SchemaError (a number as "reply", an
// object as "actions", null as "actions" or "status").
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/core/text/json.h"
#include "kelvo/schema/schema_error.h"

namespace kelvo::schema {

enum class Status { DONE, AWAITING_DATA, NEEDS_CLARITY, ERROR };

// The JSON value: "done", "awaiting_data", "needs_clarity", "error". Log lines
// write a status this way.
std::string_view status_value(Status status);
// The status with that JSON value (compared exactly), or nothing.
std::optional<Status> parse_status(std::string_view value);

struct Action {
  std::optional<std::string> module = std::string();
  std::optional<std::string> command = std::string();
  Json args;  // null when absent

  // Throws SchemaError when `value` is not an object or a member has the wrong kind.
  static Action from_json(const Json& value);
};

// The executor's argument: exactly "module", "command", "args", in that order,
// with no value written as null and args unchanged.
Json to_map(const Action& action);

struct AIResponse {
  std::optional<std::string> thought;
  std::optional<std::string> reply;
  Status status = Status::ERROR;
  std::vector<Action> actions;

  // Throws SchemaError when `value` is not an object or does not fit (above).
  static AIResponse from_json(const Json& value);
};

}  // namespace kelvo::schema
