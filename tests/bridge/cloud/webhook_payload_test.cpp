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

// Matches on level and a fragment of the text, so wording around the fragment may change without
// breaking the tests, while a note at the wrong level still fails.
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
  // A sender known by user_id alone: without from the message is dropped with a note, and is not
  // counted either.
  Json no_from = f::text_message("wamid.U1", "hi");
  no_from.erase("from");
  no_from["user_id"] = "someone.username";
  // Where the sender or the event itself is unusable, no message comes out; where the sender is
  // good but the content is malformed, one still does, as kind Other with a note. The first two
  // rows share one event: its delivered status is noted at Debug, its failed one at Warning. The
  // id ../me is refused because an id becomes part of a path.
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

// Each kind of medium as Meta delivers it, and what reading makes of it.
TEST(WebhookPayload, PicturesOfAnyTypeAndDocumentsAreReadWithTheirCaptionsAndWhatKelvoDoesNotTakeSaysWhatItIs) {
  // Compared as is with what reading returns, so the digest is passed on in base64, not decoded to
  // bytes or hex.
  const std::string digest = "4Kg+Yx2Ps8DkGzXDDBq0J8B3fLNh9aDNpVCDnBpTF4U=";
  struct Case {
    const char* what;
    Json message;
    MessageKind kind;
    // left_out is filled only for kind Other, where it says in words what came; the other three go
    // unchecked there.
    std::string mime_type, caption, file_name, left_out;
  };
  // Types are lowered and lose their parameters, so Image/WebP; q=1 reads as image/webp, and an
  // empty one on a document becomes application/octet-stream. The GIF comes through as Image like
  // the other pictures. The sticker and the video are still messages, of kind Other, and leave no
  // note.
  const Case cases[] = {
      {"a photo with a caption", f::image_message("wamid.I1", "901", "image/jpeg", digest, "the poster"), MessageKind::Image,
       "image/jpeg", "the poster", "", ""},
      {"a photo without one", f::image_message("wamid.I2", "902", "image/jpeg", digest), MessageKind::Image, "image/jpeg", "",
       "", ""},
      {"a PNG screenshot", f::image_message("wamid.I3", "903", "image/png", digest, "📅 Tuesday"), MessageKind::Image,
       "image/png", "📅 Tuesday", "", ""},
      {"a WebP", f::image_message("wamid.I4", "904", "Image/WebP; q=1", digest), MessageKind::Image, "image/webp", "", "", ""},
      {"a GIF: a picture all the same (Kelvo is told its type)", f::image_message("wamid.I5", "905", "image/gif", digest),
       MessageKind::Image, "image/gif", "", "", ""},
      {"a sticker", f::sticker_message("wamid.S1", "906"), MessageKind::Other, "", "", "", "a sticker"},
      {"a PDF", f::document_message("wamid.D1", "907", "application/pdf", "Invoice 42.pdf", digest, "due Friday"),
       MessageKind::Document, "application/pdf", "due Friday", "Invoice 42.pdf", ""},
      {"a .docx", f::document_message("wamid.D2", "908",
                                      "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
                                      "Lebenslauf Müller.docx", digest),
       MessageKind::Document, "application/vnd.openxmlformats-officedocument.wordprocessingml.document", "",
       "Lebenslauf Müller.docx", ""},
      {"a document of no stated type", f::document_message("wamid.D3", "909", "", "notes", digest), MessageKind::Document,
       "application/octet-stream", "", "notes", ""},
      {"a video", f::message("wamid.V1", "video", {{"id", "910"}, {"mime_type", "video/mp4"}}, 1), MessageKind::Other, "", "",
       "", "a message of type video"},
  };
  for (const auto& c : cases) {
    const auto events = read_webhook_events(f::messages_event(Json::array({c.message})), f::PHONE_NUMBER_ID);
    ASSERT_EQ(events.messages.size(), 1u) << c.what;
    const auto& read = events.messages[0];
    EXPECT_EQ(read.kind, c.kind) << c.what;
    EXPECT_EQ(read.left_out, c.left_out) << c.what;
    EXPECT_TRUE(events.notes.empty()) << c.what;
    if (c.kind == MessageKind::Other) continue;
    // The part sits under a key named by the message's own type, so for an image this looks up
    // message["image"]["id"].
    EXPECT_EQ(read.media_id, c.message[c.message["type"].get<std::string>()]["id"]) << c.what;
    EXPECT_EQ(read.mime_type, c.mime_type) << c.what;
    EXPECT_EQ(read.caption, c.caption) << c.what;
    EXPECT_EQ(read.file_name, c.file_name) << c.what;
    EXPECT_EQ(read.sha256, digest) << c.what;
  }
}

TEST(WebhookPayload, CaptionsAndFileNamesAreBoundedAndMadeWellFormed) {
  // Two characters over the limit. The expected caption has one a fewer than the limit, because
  // the ellipsis takes a place within the bound and does not come on top.
  const std::string long_caption = std::string(MAX_CAPTION_CHARACTERS, 'a') + "bc";
  Json bad_bytes = f::document_message("wamid.D9", "99", "application/pdf", "x", "");
  // Set by hand over the fixture's name; 300 has to stay above MAX_FILE_NAME_CHARACTERS, or
  // nothing would be cut.
  bad_bytes["document"]["filename"] = std::string(300, 'n');
  const auto events = read_webhook_events(
      f::messages_event(Json::array({f::image_message("wamid.I9", "98", "image/jpeg", "", long_caption), bad_bytes})),
      f::PHONE_NUMBER_ID);
  ASSERT_EQ(events.messages.size(), 2u);
  EXPECT_EQ(events.messages[0].caption, std::string(MAX_CAPTION_CHARACTERS - 1, 'a') + "…");
  EXPECT_EQ(events.messages[1].file_name, std::string(MAX_FILE_NAME_CHARACTERS - 1, 'n') + "…");
  // The byte ff cannot occur in UTF-8 and is replaced by U+FFFD, the three bytes ef bf bd.
  EXPECT_EQ(bounded_text("ab\xff", 10), "ab\xef\xbf\xbd");
  // The bound counts characters, not bytes: each thumb is four bytes yet counts as one. Three
  // against a limit of 2 become one thumb and the ellipsis; two fit exactly and stay whole.
  EXPECT_EQ(bounded_text("👍👍👍", 2), "👍…");
  EXPECT_EQ(bounded_text("👍👍", 2), "👍👍");
}

TEST(WebhookPayload, AReplyNamesTheMessageItQuotesByIdOnly) {
  // The quoted id has a line break in it, so it is refused, but the reply itself is still read,
  // with an empty quoted_id.
  Json unusable = f::reply_message("wamid.Q2", "and this?", "wamid.\nbad");
  Json no_context_id = f::reply_message("wamid.Q3", "forwarded", "x");
  // Replaces the whole context, so no id is left: a forwarded message has a context too but quotes
  // nothing.
  no_context_id["context"] = {{"forwarded", true}};
  const auto events = read_webhook_events(
      f::messages_event(Json::array({f::reply_message("wamid.Q1", "remind me about this tomorrow", "wamid.EARLIER"), unusable,
                                     no_context_id})),
      f::PHONE_NUMBER_ID);
  ASSERT_EQ(events.messages.size(), 3u);
  EXPECT_EQ(events.messages[0].text, "remind me about this tomorrow");
  EXPECT_EQ(events.messages[0].quoted_id, "wamid.EARLIER");
  EXPECT_EQ(events.messages[1].quoted_id, "");
  EXPECT_EQ(events.messages[2].quoted_id, "");
}

TEST(WebhookPayload, PartsOfTheWrongKindAreLeftOutWithoutThrowing) {
  // Each body is valid JSON with a wrong type at another depth: entry as an object, value as an
  // array, an id that is a number beside a bare 7 in the list, errors as a string, and an array at
  // the root.
  for (const char* body : {R"({"object": "whatsapp_business_account", "entry": {}})",
                           R"({"object": "whatsapp_business_account", "entry": [{"changes": [{"field": "messages", "value": []}]}]})",
                           R"({"object": "whatsapp_business_account", "entry": [{"changes": [{"field": "messages",
                               "value": {"messages": [{"id": 5, "from": ["x"]}, 7], "statuses": [{"errors": "x"}]}}]}]})",
                           R"([1, 2])"}) {
    // GoogleTest reports an exception escaping here as a failure, so no explicit check for a throw
    // is needed.
    const auto events = read_webhook_events(Json::parse(body), f::PHONE_NUMBER_ID);
    EXPECT_TRUE(events.messages.empty()) << body;
  }
}

}  // namespace
}  // namespace kelvo::bridge::cloud
