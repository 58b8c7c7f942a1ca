/*
 * Dumps a JSON body on one line into an answer with its status.
 */
#include "kelvo/bridge/cloud/answer.h"

namespace kelvo::bridge::cloud {

Answer json_answer(int status, const Json& body) {
  return Answer{status, body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json"};
}

}  // namespace kelvo::bridge::cloud
