#pragma once
// What one side of the bridge answers a request with: its logic is a plain
// function from the request's parts to this (the server's own answer type),
// and side_routes.h puts it on the server.
#include "kelvo/core/http/server.h"
#include "kelvo/core/text/json.h"

namespace kelvo::bridge::cloud {

using Answer = core::http::ServerAnswer;

// A JSON answer; text that is not UTF-8 is written as U+FFFD.
Answer json_answer(int status, const Json& body);

}  // namespace kelvo::bridge::cloud
