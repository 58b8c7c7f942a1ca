// Reading a verified webhook post: what reaches Kelvo, what is a note.
#include "kelvo/bridge/cloud/webhook_payload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge/cloud/cloud_fixtures.h"

namespace kelvo::bridge::cloud {
namespace {

using core::logging::Level;
using ::testing::HasSubstr;
namespace f = fixtures;

bool has_note(const WebhookEvents& events, Level level, const std::string& text) {
  return std::any_of(events.notes.begin(), events.notes.end(), [&](const LogNote& note) {
    return note.level == level && note.message.find(text) != std::string::npos;
  });
}

TEST(WebhookPayload, TextAndVoiceNotesKeepTheirOrderSenderAndTime) {
  const auto events = read_webhook_events(
      f::messages_event(Json::array({f::text_message("wamid.T1", "hello there", 1700000000),
                                     f::audio_message("wamid.A1", "media-1", 1700000005)})),
      f::PHONE_NUMBER_ID);
  ASSERT_EQ(events.messages.size(), 2u);
  const auto& text = events.messages[0];
  EXPECT_EQ(text.kind, MessageKind::Text);
  EXPECT_EQ(text.id, "wamid.T1");
  EXPECT_EQ(text.sender, f::OWNER);
  EXPECT_EQ(text.text, "hello there");
  EXPECT_EQ(text.timestamp, 1700000000);
  const auto& audio = events.messages[1];
  EXPECT_EQ(audio.kind, MessageKind::Audio);
  EXPECT_EQ(audio.media_id, "media-1");
  EXPECT_EQ(audio.mime_type, "audio/ogg");  // its codec parameter left off, as the webhook takes it
  EXPECT_TRUE(events.notes.empty());
}

TEST(WebhookPayload, WhatKelvoDoesNotGetBecomesANote) {
  struct Case {
    const char* what;
    Json payload;
    Level level;
    std::string note;
    std::size_t messages;  // still counted for the chat's window
  };
  Json no_from = f::text_message("wamid.U1", "hi");
  no_from.erase("from");
  no_from["user_id"] = "someone.username";
  const Case cases[] = {
      {"a status update", f::statuses_event(), Level::Debug, "Message wamid.SENT1 to 15550001111: delivered", 0},
      {"a failed delivery", f::statuses_event(), Level::Warning,
       "WhatsApp could not deliver message wamid.SENT2 to 15550001111: Re-engagement message (code 131047)", 0},
      {"a username-only sender", f::messages_event(Json::array({no_from})), Level::Warning,
       "Message wamid.U1 is not forwarded: WhatsApp gave no phone number for its sender", 0},
      {"a sender that is not a number", f::messages_event(Json::array({f::text_message("wamid.N1", "x", 1, "+1 555")})),
       Level::Warning, "its sender +1 555 is not a phone number", 0},
      {"another phone number of the app",
       f::event_with(Json{{"messages", Json::array({f::text_message("wamid.O1", "x")})}}, "999"), Level::Warning,
       "for another phone number (id 999) was left out", 0},
      {"not a WhatsApp event", Json{{"object", "page"}, {"entry", Json::array()}}, Level::Warning,
       "not a WhatsApp Business event", 0},
      {"a text without its body", f::messages_event(Json::array({f::message("wamid.B1", "text", Json::object(), 1)})),
       Level::Warning, "its text part is not what WhatsApp sends", 1},
      {"a medium id that would change the path",
       f::messages_event(Json::array({f::message("wamid.B2", "audio", {{"id", "../me"}}, 1)})), Level::Warning,
       "its audio part is not what WhatsApp sends", 1},
  };
  for (const auto& c : cases) {
    const auto events = read_webhook_events(c.payload, f::PHONE_NUMBER_ID);
    ASSERT_EQ(events.messages.size(), c.messages) << c.what;
    if (c.messages > 0) {
      EXPECT_EQ(events.messages[0].kind, MessageKind::Other) << c.what;
    }
    EXPECT_TRUE(has_note(events, c.level, c.note)) << c.what;
  }
}

TEST(WebhookPayload, OtherKindsAreKeptForTheirWindowButAreNotTextOrAudio) {
  const auto events = read_webhook_events(
      f::messages_event(Json::array({f::message("wamid.I1", "image", {{"id", "media-9"}, {"mime_type", "image/jpeg"}}, 1)})),
      f::PHONE_NUMBER_ID);
  ASSERT_EQ(events.messages.size(), 1u);
  EXPECT_EQ(events.messages[0].kind, MessageKind::Other);
  EXPECT_EQ(events.messages[0].type, "image");
}

TEST(WebhookPayload, PartsOfTheWrongKindAreLeftOutWithoutThrowing) {
  for (const char* body : {R"({"object": "whatsapp_business_account", "entry": {}})",
                           R"({"object": "whatsapp_business_account", "entry": [{"changes": [{"field": "messages", "value": []}]}]})",
                           R"({"object": "whatsapp_business_account", "entry": [{"changes": [{"field": "messages",
                               "value": {"messages": [{"id": 5, "from": ["x"]}, 7], "statuses": [{"errors": "x"}]}}]}]})",
                           R"([1, 2])"}) {
    const auto events = read_webhook_events(Json::parse(body), f::PHONE_NUMBER_ID);
    EXPECT_TRUE(events.messages.empty()) << body;
  }
}

}  // namespace
}  // namespace kelvo::bridge::cloud
