/*
 * Answers Meta's webhook calls without touching HTTP itself: strings come in and an Answer goes
 * out. verify() settles the subscription handshake. event() takes a post through signature check,
 * JSON parsing and intake in that order, and the first step that fails decides the status.
 * Refusals are logged through throttles, one for verifications and one shared by unsigned and
 * wrongly signed posts.
 */
#include "kelvo/bridge/cloud/meta_side.h"

#include <fmt/format.h>

#include "kelvo/bridge/cloud/signature.h"
#include "kelvo/core/text/json_reader.h"

namespace kelvo::bridge::cloud {

namespace logging = core::logging;

MetaSide::MetaSide(const CloudSettings& settings, Intake& intake) : settings_(settings), intake_(intake) {}

Answer MetaSide::verify(std::string_view mode, std::string_view verify_token, std::string_view challenge) {
  // The challenge is sent back as the response body, so only 1 to 256 letters, digits, '-', '_'
  // and '.' are taken; "a b" fails on its space.
  const bool challenge_usable = !challenge.empty() && challenge.size() <= MAX_CHALLENGE_BYTES &&
                                challenge.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.") ==
                                    std::string_view::npos;
  // The three conditions share one answer and one log line, so neither tells which of them failed.
  if (mode != "subscribe" || !same_token(verify_token, settings_.WHATSAPP_VERIFY_TOKEN) || !challenge_usable) {
    refused_verifications_.log(logging::Level::Warning, "Refused a webhook verification: the mode, the verify token or the challenge is not right");
    return json_answer(403, Json{{"detail", "Forbidden"}});
  }
  logging::success("Meta verified this bridge's webhook");
  return Answer{200, std::string(challenge), "text/plain"};
}

Answer MetaSide::unsigned_post() {
  refused_posts_.log(logging::Level::Warning, "Refused a webhook post: it has no X-Hub-Signature-256");
  return json_answer(401, Json{{"detail", "Unauthorized"}});
}

Answer MetaSide::event(std::string_view signature, std::string_view raw_body) {
  if (signature.empty()) return unsigned_post();
  // The signature covers the bytes as they came, so it is compared before parsing; JSON parsed and
  // written out again could differ from them.
  if (!signature_matches(settings_.WHATSAPP_APP_SECRET, raw_body, signature)) {
    refused_posts_.log(logging::Level::Warning,
                       fmt::format("Refused a webhook post of {} bytes: its X-Hub-Signature-256 does not match the app secret",
                                   raw_body.size()));
    return json_answer(401, Json{{"detail", "Unauthorized"}});
  }
  const auto payload = core::text::try_read_json(raw_body);
  if (!payload) {
    // Signed, so it comes from Meta; posting it again would not make it JSON.
    logging::warning(fmt::format("A signed webhook post of {} bytes is not JSON; left out", raw_body.size()));
    return json_answer(200, Json{{"status", "ignored"}});
  }
  // The status is decided only after take() returns, since a 200 tells Meta that the post need not
  // be delivered again.
  if (Status taken = intake_.take(read_webhook_events(*payload, settings_.WHATSAPP_PHONE_NUMBER_ID)); !taken.ok()) {
    return json_answer(503, Json{{"detail", "Service Unavailable"}});
  }
  return json_answer(200, Json{{"status", "received"}});
}

}  // namespace kelvo::bridge::cloud
