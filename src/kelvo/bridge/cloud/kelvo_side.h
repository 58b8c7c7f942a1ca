#pragma once
// Kelvo's side of the bridge, what the bridge client calls on
// 127.0.0.1:45051 (JSON in, JSON out; errors as {"error": "..."}):
//   POST /send {"to": "<digits>@s.whatsapp.net", "text"}
//     inside the chat's 24-hour window: a text message; outside it: the
//     configured template with the text as its body parameter, or, with no
//     template, 409 and an ERROR saying why in plain words. 200
//     {"status": "sent", "id"} once the provider took it.
//   POST /presence {"to", "state": "composing" | "paused"}
//     composing: a read receipt with typing for the chat's last incoming
//     message, at most once per message ({"shown": false} when there is
//     none to show); paused: nothing (typing ends with the reply).
// A bad body is 400; the provider's refusal is 502 with its own words, the
// token masked. Never throws.
#include <string_view>

#include "kelvo/bridge/cloud/answer.h"
#include "kelvo/bridge/cloud/chat_windows.h"
#include "kelvo/bridge/cloud/cloud_settings.h"
#include "kelvo/bridge/cloud/graph_client.h"
#include "kelvo/core/sync/mutex.h"

namespace kelvo::bridge::cloud {

inline constexpr std::size_t MAX_KELVO_BODY_BYTES = 1u << 20;
inline constexpr std::string_view NO_TEMPLATE = "outside the 24-hour window and no template is configured: see the README";

class KelvoSide {
 public:
  // All must outlive this.
  KelvoSide(const CloudSettings& settings, const GraphClient& graph, ChatWindows& windows);

  Answer send(std::string_view body) const;
  Answer presence(std::string_view body) const;

 private:
  const CloudSettings& settings_;
  const GraphClient& graph_;
  ChatWindows& windows_;
  mutable core::sync::Mutex typing_;  // one composing at a time: at most one receipt per message
};

}  // namespace kelvo::bridge::cloud
