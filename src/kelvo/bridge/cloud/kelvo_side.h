#pragma once
// Kelvo's side of the bridge, what the bridge client calls on
// 127.0.0.1:45051 (JSON in, JSON out; errors as {"error": "..."}). It writes
// only to the owner: a "to" that is not one of the owner's ids (owner.h), as
// "<digits>@s.whatsapp.net" or bare digits, is 403 {"error": "Kelvo writes
// only to its owner; <to> is not MASTER_NUMBER"} with a throttled WARNING,
// and nothing reaches the provider. The owner's messages go to the id
// WhatsApp last gave the owner, and its 24-hour window is that id's.
//   POST /send {"to": "<digits>@s.whatsapp.net", "text"}
//     inside the owner's 24-hour window: a text message; outside it: the
//     configured template with the text as its body parameter, or, with no
//     template, 409 and an ERROR saying why in plain words. A text longer
//     than the provider takes (CLOUD_API_TEXT_LIMIT; a template's parameter
//     is held to the same) goes in parts (core/text/channel_split.h), in
//     order, each taken by the provider before the next is sent. 200
//     {"status": "sent", "id"} (and "ids" of every part, for more than one)
//     once the provider took them all; a refusal says which part. A request
//     with an Idempotency-Key answered 200 before gets that answer again and
//     sends nothing; one whose earlier try got some parts out sends only the
//     rest (answered_keys.h). Each part sent is kept by its id for the
//     replies that quote it (recent_texts.h).
//   POST /presence {"to", "state": "composing" | "paused"}
//     composing: a read receipt with typing for the owner's last incoming
//     message, at most once per message ({"shown": false} when there is
//     none to show); paused: nothing (typing ends with the reply).
// A bad body is 400; the provider's refusal is 502 with its own words, the
// token masked. Never throws.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/bridge/cloud/answer.h"
#include "kelvo/bridge/cloud/answered_keys.h"
#include "kelvo/bridge/cloud/chat_windows.h"
#include "kelvo/bridge/cloud/cloud_settings.h"
#include "kelvo/bridge/cloud/graph_client.h"
#include "kelvo/bridge/cloud/owner.h"
#include "kelvo/bridge/cloud/recent_texts.h"
#include "kelvo/core/logging/log.h"
#include "kelvo/core/sync/mutex.h"

namespace kelvo::bridge::cloud {

inline constexpr std::size_t MAX_KELVO_BODY_BYTES = 1u << 20;
inline constexpr std::string_view NO_TEMPLATE = "outside the 24-hour window and no template is configured: see the README";

class KelvoSide {
 public:
  // All must outlive this.
  KelvoSide(const CloudSettings& settings, const GraphClient& graph, ChatWindows& windows, const Owner& owner,
            RecentTexts& texts);

  // `idempotency_key`: the request's Idempotency-Key, "" when it has none.
  Answer send(std::string_view body, std::string_view idempotency_key = "") const;
  Answer presence(std::string_view body) const;

 private:
  // Sends the parts of `text` after the `taken` ones, adding the id of each.
  Answer send_to_owner(const std::string& text, std::vector<std::string>& taken) const;
  // The refusal of a `to` that is not the owner's; nothing when it is.
  std::optional<Answer> refused(const Json& to) const;

  const CloudSettings& settings_;
  const GraphClient& graph_;
  ChatWindows& windows_;
  const Owner& owner_;
  RecentTexts& texts_;
  mutable AnsweredKeys answered_;
  mutable core::logging::Throttle refusals_{"warnings about messages to others than the owner"};
  mutable core::sync::Mutex typing_;  // one composing at a time: at most one receipt per message
};

}  // namespace kelvo::bridge::cloud
