/*
 * Builds a RouterResponse from the router's JSON object, checking thought, module and response in
 * that order, so the first unfit member is reported.
 */
#include "kelvo/schema/router_response.h"

#include "kelvo/schema/members.h"

namespace kelvo::schema {

RouterResponse RouterResponse::from_json(const Json& value) {
  constexpr std::string_view record = "RouterResponse";
  require_object(value, record);
  RouterResponse out;
  out.thought = optional_text(value, "thought", record);
  out.module = optional_text(value, "module", record);
  out.response = optional_text(value, "response", record);
  return out;
}

}  // namespace kelvo::schema
