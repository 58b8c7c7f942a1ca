#pragma once
// RouterResponse: the router stage's decision, built from the members of the
// router's JSON object. "thought", "module" and "response" are text; absent or
// null reads as no value (logged "None", empty where the engine tests for it).
// Members it does not name are ignored. Any other kind of value fails.
#include <optional>
#include <string>

#include "kelvo/core/text/json.h"
#include "kelvo/schema/schema_error.h"

namespace kelvo::schema {

struct RouterResponse {
  std::optional<std::string> thought;
  std::optional<std::string> module;    // nothing for general chat
  std::optional<std::string> response;  // the direct answer for general chat

  // Throws SchemaError when `value` is not an object or a member has the wrong kind.
  static RouterResponse from_json(const Json& value);
};

}  // namespace kelvo::schema
