#pragma once
// Meta's side of the bridge: the webhook that WhatsApp's Cloud API calls at
// WEBHOOK_PATH, through the owner's public HTTPS address.
//   GET  hub.mode=subscribe and the right hub.verify_token: 200 with
//        hub.challenge as the body; anything else 403.
//   POST the signature (X-Hub-Signature-256) is checked on the raw body
//        before anything of it is read; a missing or wrong one is 401, with
//        a WARNING that never quotes the body, and nothing is taken. A signed
//        post is read and its messages taken (intake.h): 200 once they are
//        in the spool, 503 when they cannot be (Meta posts it again).
// Never throws.
#include <string_view>

#include "kelvo/bridge/cloud/answer.h"
#include "kelvo/bridge/cloud/cloud_settings.h"
#include "kelvo/bridge/cloud/intake.h"
#include "kelvo/core/logging/log.h"

namespace kelvo::bridge::cloud {

inline constexpr std::size_t MAX_WEBHOOK_BODY_BYTES = 4u << 20;
inline constexpr std::size_t MAX_CHALLENGE_BYTES = 256;

class MetaSide {
 public:
  // Both must outlive this.
  MetaSide(const CloudSettings& settings, Intake& intake);

  Answer verify(std::string_view mode, std::string_view verify_token, std::string_view challenge);
  Answer event(std::string_view signature, std::string_view raw_body);
  // A post without any signature, refused before its body is read.
  Answer unsigned_post();

 private:
  const CloudSettings& settings_;
  Intake& intake_;
  core::logging::Throttle refused_posts_{"warnings about webhook posts without a valid signature"};
  core::logging::Throttle refused_verifications_{"warnings about refused webhook verifications"};
};

}  // namespace kelvo::bridge::cloud
