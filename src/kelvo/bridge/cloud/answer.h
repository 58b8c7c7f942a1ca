#pragma once
// What one side of the bridge answers a request with: its logic is a plain
// function from the request's parts to this, and a thin binding puts it on
// a listener (listeners.h).
#include <string>

#include "kelvo/core/text/json.h"

namespace kelvo::bridge::cloud {

struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

// A JSON answer; text that is not UTF-8 is written as U+FFFD.
Answer json_answer(int status, const Json& body);

}  // namespace kelvo::bridge::cloud
