#pragma once
// What the webhooks share (webhook_routes.cpp, media_webhooks.cpp): their
// answers, the owner check's refusal, and the hand-off to the inbox.
#include <optional>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "kelvo/core/http/server.h"
#include "kelvo/routes/webhook_routes.h"

namespace kelvo::routes {

WebhookAnswer answer(int http_status, Json body);
Json with_status(const char* status);
Json ignored(const char* reason);
Json failed(const std::string& message);
// 503 {"status": "busy"}: the bridge keeps the message and posts it again.
WebhookAnswer busy();
// 413 for a body that could not be read whole or is over `limit` bytes.
WebhookAnswer unread_body(std::size_t limit);

// Nothing for the owner, else the logged refusal ("unauthorized").
std::optional<WebhookAnswer> refuse_stranger(const RouteContext& context, const std::string& sender_number);

// "received" once the message is durable. A message that cannot be stored
// is answered 503, so the bridge keeps it and posts it again.
void hand_off(const RouteContext& context, service::InboxMessage message, Respond respond);

// One of the fixed replies (core/prompts/messages.h) to the owner, its
// {owner} and `values` filled in one pass.
void tell_owner(const RouteContext& context, const std::string& number, const std::string& fixed_reply,
                std::vector<std::pair<std::string, std::string>> values = {});

// The values of a media webhook's head.
PostedMedium posted_medium(const core::http::RequestHead& head);

}  // namespace kelvo::routes
