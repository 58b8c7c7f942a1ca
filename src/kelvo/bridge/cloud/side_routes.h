#pragma once
// The two sides of the bridge as routes of the system's HTTP server
// (core/http/server.h: its deadlines, caps and bounds hold for both):
//   Kelvo's side: POST /send (with its Idempotency-Key) and /presence,
//     bodies up to MAX_KELVO_BODY_BYTES; on its TCP port only for the
//     callers that core/local/local_callers.h lets through (a loopback peer,
//     Host naming this machine, no web page, the home's token when required:
//     refused before anything of the body is read), on the home's socket for all;
//   Meta's side: GET and POST WEBHOOK_PATH from anyone (the owner's proxy or
//     tunnel); a POST without X-Hub-Signature-256 is 401 before its body is
//     read, and its body may be up to MAX_WEBHOOK_BODY_BYTES (META_SIDE_LIMITS below).
// Every handler that calls the provider or writes to disk runs on the
// server's handler threads, never on an I/O thread.
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/bridge/cloud/kelvo_side.h"
#include "kelvo/bridge/cloud/meta_side.h"
#include "kelvo/core/http/server.h"
#include "kelvo/core/local/local_callers.h"

namespace kelvo::bridge::cloud {

// Both sides must outlive the server that holds their routes.
std::vector<core::http::Route> kelvo_side_routes(const KelvoSide& side, core::local::LocalTrust trust);
std::vector<core::http::Route> meta_side_routes(MetaSide& side);

// Meta's side reads a body before its signature can be checked, from
// anyone on the internet: its server keeps those unverified bodies to a
// budget of their own, 8 posts of the largest size (a flood of forged large
// posts cuts its own, largest first, while Meta's small signed posts fit and
// its handlers never wait behind more than 8), and to fewer connections than
// Kelvo's side (Meta delivers over a few).
inline const core::http::ServerLimits META_SIDE_LIMITS = {
    .max_connections = 256,
    .max_body_bytes_in_flight = 8 * MAX_WEBHOOK_BODY_BYTES,
};

// The value of `name` in the query of `target` ("/webhook?hub.mode=subscribe&..."),
// percent-decoded, "+" as a blank; "" when absent or not decodable.
std::string query_value(std::string_view target, std::string_view name);

}  // namespace kelvo::bridge::cloud
