// Any body Meta's side could be posted, as if its signature matched: reading
// it never throws or crashes, and whatever it yields for Kelvo has an id
// that fits a log line and a JSON body, a sender of digits, and a medium id
// that cannot change a URL's path. The signature check takes any header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kelvo/bridge/cloud/signature.h"
#include "kelvo/bridge/cloud/webhook_payload.h"
#include "kelvo/core/text/json_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace cloud = kelvo::bridge::cloud;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  if (cloud::signature_matches("app-secret", raw, raw.substr(0, 71))) std::abort();

  const auto payload = kelvo::core::text::try_read_json(raw);
  if (!payload) return 0;
  const cloud::WebhookEvents events = cloud::read_webhook_events(*payload, "106540352242922");
  for (const auto& message : events.messages) {
    if (!cloud::is_usable_message_id(message.id)) std::abort();
    if (message.sender.empty() || message.sender.find_first_not_of("0123456789") != std::string::npos) std::abort();
    if (message.kind == cloud::MessageKind::Audio && !cloud::is_usable_media_id(message.media_id)) std::abort();
  }
  return 0;
}
