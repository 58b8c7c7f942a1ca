// Meta's side with signed fixtures: the handshake, the signature before
// anything is read, what is taken for Kelvo and what is dropped (pictures,
// documents, replies and their quoted texts among them), and a delivery
// that Meta repeats, across a restart too.
#include "kelvo/bridge/cloud/meta_side.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>

#include "bridge/cloud/cloud_fixtures.h"
#include "kelvo/bridge/owner_ids.h"
#include "support/file_bytes.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace kelvo::bridge::cloud {
namespace {

namespace f = fixtures;
using core::logging::Level;
using ::testing::HasSubstr;
using ::testing::Not;

// One instant, in seconds since 1970, serves both as the manual clock's start and as the time
// stamped on the messages. The clock is never advanced here, so a message the owner sends is brand
// new when it arrives and its window is open.
constexpr std::int64_t NOW = 1'800'000'000;

// The state of one run of the bridge in a home; a second one over the same
// home is the bridge after a restart.
struct BridgeRun {
  // Builds the whole chain over one home: the stores first, then the intake that fills them, then
  // Meta's side that feeds the intake. The stores keep their state in files below home, which is
  // why a second BridgeRun over the same home picks up where the first one was. A spool that
  // cannot be opened fails at value() before any test step runs.
  BridgeRun(const std::filesystem::path& home, const core::time::Clock& clock, const CloudSettings& cloud, SpoolLimits limits = {},
            const std::string& master_number = f::MASTER_NUMBER)
      : spool(std::move(Spool::open(home / "spool", clock, limits).value())),
        seen(home / "seen.log"),
        windows(home / "windows.json", clock),
        owner(master_number, home / "owner.json", clock),
        texts(home / "texts.log"),
        intake(*spool, seen, windows, owner, texts, [this] { ++wakes; }),
        side(cloud, intake) {
    // Ids still waiting in the spool count as seen from the start, so a delivery repeated after a
    // restart is not spooled twice. An id may already be in seen.log; the result of add does not
    // matter here and is dropped.
    for (const auto& id : spool->ids()) (void)seen.add(id);
  }
  // Signs exactly the bytes it hands over: the payload is dumped once and the same string goes to
  // the signature and to event. Passing another secret gives a well-formed signature that does not
  // fit the app.
  Answer post(const Json& payload, const std::string& secret = f::APP_SECRET) {
    const std::string body = payload.dump();
    return side.event(signature_for(secret, body), body);
  }

  // The order of these members matters, because C++ constructs them as declared and not as the
  // initializer list is written. The intake takes the stores and the side takes the intake, so
  // those two stand last and are also destroyed first.
  std::unique_ptr<Spool> spool;
  SeenMessages seen;
  ChatWindows windows;
  Owner owner;
  RecentTexts texts;
  // Counts the calls of the intake's wake callback. It must stand before the intake, whose
  // callback writes to it; it is atomic, so a callback on another thread would be counted
  // correctly too.
  std::atomic<int> wakes{0};
  Intake intake;
  MetaSide side;
};

// The fixture's members depend on each other from top to bottom: the log capture needs the
// settings' secrets, and the run needs home, clock and settings. The run comes last, so the lines
// it logs while starting are captured as well.
class MetaSideTest : public ::testing::Test {
 protected:
  testing::TempDir home;
  testing::ManualClock clock{core::time::TimePoint{std::chrono::seconds{NOW}}};
  // The address is a placeholder that is never contacted: this side only spools what arrives, and
  // a picture or voice note is kept as a media id without being fetched.
  CloudSettings cloud = f::settings("http://unused");
  testing::LogCapture log{cloud.secrets()};
  BridgeRun run{home.path(), clock, cloud};
};

// Meta checks a webhook address with a GET that carries a mode, a token and a challenge, and
// expects the bare challenge back. Plain text as the content type keeps a browser from reading the
// echoed value as markup.
TEST_F(MetaSideTest, TheHandshakeEchoesTheChallengeOnlyForTheRightToken) {
  const Answer right = run.side.verify("subscribe", f::VERIFY_TOKEN, "1158201444");
  EXPECT_EQ(right.status, 200);
  EXPECT_EQ(right.body, "1158201444");
  EXPECT_EQ(right.content_type, "text/plain");
  struct Case {
    const char* what;
    std::string mode, token, challenge;
  };
  // The rows vary what a correct request holds: the mode, the token or the challenge. The
  // five-character start of the real token shows that the comparison covers the whole token, and
  // the markup row that a challenge is refused for its content even when mode and token are right.
  const Case refused[] = {
      {"a wrong verify token", "subscribe", "guess", "1158201444"},
      {"no verify token", "subscribe", "", "1158201444"},
      {"a token that only starts right", "subscribe", std::string(f::VERIFY_TOKEN).substr(0, 5), "1"},
      {"another mode", "unsubscribe", f::VERIFY_TOKEN, "1158201444"},
      {"no challenge", "subscribe", f::VERIFY_TOKEN, ""},
      {"a challenge that is markup", "subscribe", f::VERIFY_TOKEN, "<script>alert(1)</script>"},
  };
  for (const auto& c : refused) {
    const Answer answer = run.side.verify(c.mode, c.token, c.challenge);
    EXPECT_EQ(answer.status, 403) << c.what;
    // An empty string is contained in any text, so Not(HasSubstr("")) could never hold. The row
    // without a challenge therefore looks for a hyphen instead, which only asks that the refusal
    // contains none.
    EXPECT_THAT(answer.body, Not(HasSubstr(c.challenge.empty() ? "-" : c.challenge))) << c.what;
  }
}

TEST_F(MetaSideTest, ASignedTextAndVoiceNoteAreSpooledBeforeTheAnswer) {
  // Both messages travel in one signed post. By the time event returns, both must be in the spool,
  // since after a 200 Meta regards them as delivered and does not send them again.
  const Answer answer = run.post(f::messages_event(Json::array(
      {f::text_message("wamid.T1", "hello there", NOW), f::audio_message("wamid.A1", "media-1", NOW)})));
  EXPECT_EQ(answer.status, 200);
  ASSERT_EQ(run.spool->size(), 2u);
  const auto text = *run.spool->first();
  EXPECT_EQ(text.kind, "text");
  EXPECT_EQ(text.sender, f::OWNER);
  EXPECT_EQ(text.message, "hello there");
  // first() shows the oldest entry without taking it out, so the text has to be removed before the
  // voice note behind it can be looked at.
  run.spool->remove(text);
  EXPECT_EQ(run.spool->first()->media_id, "media-1");
  // One wake for the post, not one for each message: the two entries are spooled and the consumer
  // is called once.
  EXPECT_EQ(run.wakes, 1);
  EXPECT_TRUE(run.windows.is_open(f::OWNER));
  EXPECT_TRUE(log.contains(Level::Info, "Text message wamid.T1 from 15550001111 taken for Kelvo"));
  EXPECT_TRUE(log.contains(Level::Info, "Voice note wamid.A1 from 15550001111 taken for Kelvo"));
  // The lines may name ids and numbers, but what the owner wrote must not appear at any captured
  // level.
  for (const auto& record : log.records()) EXPECT_THAT(record.message, Not(HasSubstr("hello there")));
}

TEST_F(MetaSideTest, StrangersAreCountedAndNothingOfThemIsKept) {
  const std::string stranger = "15559998888";
  // Three kinds of message from an unrelated number, then two numbers that nearly match the
  // owner's 15550001111: one lacks the leading 1, the other has one too many. A comparison by
  // ending would take X4 or X5 for the owner.
  const Json messages = Json::array({
      f::text_message("wamid.X1", "my bank PIN is 4321", NOW, stranger),
      f::audio_message("wamid.X2", "media-1", NOW, stranger),
      f::message("wamid.X3", "image", {{"id", "55"}, {"mime_type", "image/jpeg"}}, NOW, stranger),
      f::text_message("wamid.X4", "almost the owner", NOW, "5550001111"),    // the owner's ending
      f::text_message("wamid.X5", "the owner and more", NOW, "115550001111"),  // ends with the owner's
  });
  // The answer is still 200: an error would make Meta post the same strangers' messages again.
  EXPECT_EQ(run.post(f::messages_event(messages)).status, 200);
  EXPECT_EQ(run.spool->size(), 0u);
  EXPECT_EQ(run.wakes, 0);
  // Strangers' ids do not enter the seen list either, so people who are not the owner cannot make
  // that record grow.
  for (const std::string id : {"wamid.X1", "wamid.X2", "wamid.X3", "wamid.X4", "wamid.X5"}) EXPECT_FALSE(run.seen.contains(id));
  // No window is opened and no message is remembered for the typing indicator under any of the
  // three numbers, so nothing could later be sent to them on the strength of these messages.
  for (const std::string& chat : {stranger, std::string("5550001111"), std::string("115550001111")}) {
    EXPECT_FALSE(run.windows.is_open(chat)) << chat;
    EXPECT_FALSE(run.windows.message_for_typing(chat)) << chat;
  }
  EXPECT_EQ(run.owner.reply_id(), f::OWNER);
  // Five messages were left out, yet there is one line and it says 1: the first stranger is logged
  // at once and the other four are only counted, because the clock stands still and the minute
  // until the next line never passes.
  EXPECT_EQ(log.messages(Level::Info),
            std::vector<std::string>{"Left out 1 message(s) from senders who are not the owner, the last from 15559998888: "
                                     "only MASTER_NUMBER's messages are forwarded"});
  for (const auto& record : log.records()) EXPECT_THAT(record.message, Not(HasSubstr("PIN")));
}

// WhatsApp's id for a person can differ from the number as it is written. Both forms must be
// recognised as the same owner, while each keeps its own use: Kelvo sees the digits of
// MASTER_NUMBER, and replies go to the id WhatsApp gave.
TEST_F(MetaSideTest, TheOwnerInAnotherFormIsTakenAsMasterNumberAndAnsweredWhereWhatsAppSaid) {
  struct Case {
    const char* master_number;
    const char* from;
  };
  const Case cases[] = {
      {"+55 11 98765 4321", "551187654321"},   // Brazil, an id without the ninth digit
      {"+55 11 8765 4321", "5511987654321"},   // Brazil, a number written without it
      {"+52 55 1234 5678", "5215512345678"},   // Mexico's mobile 1
      {"+54 9 11 1234 5678", "541112345678"},  // Argentina's mobile 9 in the number only
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets a folder of its own, so the id learned in one owner.json and the message id
    // wamid.O1 in one seen.log do not carry over to the next case.
    const std::filesystem::path folder = home.path() / std::to_string(++n);
    const std::string digits = master_digits(c.master_number);
    {
      // The inner block ends this run before the next one opens the same folder, as a real stop
      // would.
      BridgeRun owned(folder, clock, cloud, {}, c.master_number);
      EXPECT_EQ(owned.post(f::messages_event(Json::array({f::text_message("wamid.O1", "hello", NOW, c.from)}))).status, 200);
      ASSERT_EQ(owned.spool->size(), 1u) << c.from;
      // For the first case the message came from 551187654321, but the entry carries
      // 5511987654321, the digits of the configured number. Kelvo can thus compare the sender with
      // MASTER_NUMBER directly.
      EXPECT_EQ(owned.spool->first()->sender, digits) << c.from;
      // The window is kept under the id WhatsApp used, because that is the address a reply goes
      // to. Looking it up under the digits of MASTER_NUMBER finds nothing, so callers must go
      // through reply_id().
      EXPECT_TRUE(owned.windows.is_open(c.from)) << c.from;
      EXPECT_FALSE(owned.windows.is_open(digits)) << c.from;
      EXPECT_EQ(owned.owner.reply_id(), c.from);
    }
    // Nothing is posted to this run, so the id it answers with can only come from the owner.json
    // the first run left.
    const BridgeRun restarted(folder, clock, cloud, {}, c.master_number);
    EXPECT_EQ(restarted.owner.reply_id(), c.from) << "after a restart";
  }
}

TEST_F(MetaSideTest, WithoutTheRightSignatureNothingIsReadTakenOrQuoted) {
  const Json payload = f::messages_event(Json::array({f::text_message("wamid.T1", "secret plans", NOW)}));
  const std::string body = payload.dump();
  std::string altered = body;
  // The replacement has two blanks and is twelve characters long like the original. The altered
  // body stays valid JSON of the same length, so only the signature can tell it from the signed
  // one.
  altered.replace(altered.find("secret plans"), 12, "other  plans");
  struct Case {
    const char* what;
    std::string signature, body;
    const char* logged;
  };
  // The rows go from a missing header to signatures of the right shape with the wrong value, 64
  // hex digits being the length of a SHA-256. The last one puts the words of the message into the
  // header itself, so the check on the log below also covers a refusal that would quote the
  // header.
  const Case cases[] = {
      {"no signature", "", body, "it has no X-Hub-Signature-256"},
      {"a bad signature", "sha256=" + std::string(64, '0'), body, "does not match the app secret"},
      {"signed with another secret", signature_for("another app's secret", body), body, "does not match"},
      {"the body altered after signing", signature_for(f::APP_SECRET, body), altered, "does not match"},
      {"a signature that is not one", "sha256=secret plans", body, "does not match"},
  };
  for (const auto& c : cases) {
    // Calls event directly and not through post, since post would sign the body correctly.
    const Answer answer = run.side.event(c.signature, c.body);
    EXPECT_EQ(answer.status, 401) << c.what;
    EXPECT_TRUE(log.contains(Level::Warning, c.logged)) << c.what;
  }
  EXPECT_EQ(run.spool->size(), 0u);
  EXPECT_FALSE(run.windows.is_open(f::OWNER));
  EXPECT_EQ(run.wakes, 0);
  for (const auto& record : log.records()) {
    // Both the original and the altered text contain this word, and the id is in both bodies too.
    // Finding either in a line would mean that an unverified body, or its header, had been quoted.
    EXPECT_THAT(record.message, Not(HasSubstr("plans")));
    EXPECT_THAT(record.message, Not(HasSubstr("wamid.T1")));
  }
}

TEST_F(MetaSideTest, StatusesAndOtherKindsAreLoggedAndDroppedButOpenTheWindow) {
  // A status reports on a message the bridge sent and is not a message from the owner, so it is
  // acknowledged and not spooled. A failed one is worth a warning, as the owner never got that
  // message.
  EXPECT_EQ(run.post(f::statuses_event()).status, 200);
  EXPECT_TRUE(log.contains(Level::Warning, "WhatsApp could not deliver message wamid.SENT2"));
  const Json video = f::message("wamid.V1", "video", {{"id", "55"}, {"mime_type", "video/mp4"}}, NOW);
  const Json sticker = f::message("wamid.S1", "sticker", {{"id", "56"}}, NOW);
  EXPECT_EQ(run.post(f::messages_event(Json::array({video, sticker}))).status, 200);
  EXPECT_EQ(run.spool->size(), 0u);
  EXPECT_EQ(run.wakes, 0);
  EXPECT_TRUE(log.contains(Level::Info, "Not forwarded to Kelvo: a message of type video (message wamid.V1 from 15550001111)"));
  EXPECT_TRUE(log.contains(Level::Info, "Not forwarded to Kelvo: a sticker (message wamid.S1 from 15550001111)"));
  EXPECT_TRUE(run.windows.is_open(f::OWNER));  // any message from the user opens it
  // A dropped message still counts as the latest one from the owner. Of the two in this post the
  // sticker came last, so the typing indicator would refer to it and not to the video.
  EXPECT_EQ(run.windows.message_for_typing(f::OWNER), "wamid.S1");
}

// Each medium the owner sends, as it is spooled before Meta gets its answer:
// nothing is fetched yet, and only a PDF of the documents will be; a
// picture of another type is marked left out for its type (never fetched),
// so that Kelvo tells the owner; a sticker stays out.
TEST_F(MetaSideTest, PicturesAndDocumentsAreSpooledWithWhatKelvoIsToBeToldAndOthersAreLeftOut) {
  // The value is handed through unchanged into the entries whose bytes are to be fetched: I1, I2
  // and D1. It is missing from I3 and D2, for which no download is planned.
  const std::string digest = "4Kg+Yx2Ps8DkGzXDDBq0J8B3fLNh9aDNpVCDnBpTF4U=";
  const std::string docx = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  const Json messages = Json::array({
      f::image_message("wamid.I1", "901", "image/jpeg", digest, "the poster"),
      f::image_message("wamid.I2", "902", "image/png", digest),
      f::sticker_message("wamid.S1", "903"),
      f::image_message("wamid.I3", "904", "image/gif", digest),
      f::document_message("wamid.D1", "905", "application/pdf", "Invoice 42.pdf", digest, "due Friday"),
      f::document_message("wamid.D2", "906", docx, "CV.docx", digest),
  });
  EXPECT_EQ(run.post(f::messages_event(messages)).status, 200);
  std::vector<Json> spooled;
  // An entry's file name is its sequence number padded to sixteen digits. Six messages give five
  // files numbered without a gap: the sticker between I2 and I3 uses up no number, so I3 is entry
  // 3.
  for (const auto& name : {"0000000000000001.json", "0000000000000002.json", "0000000000000003.json", "0000000000000004.json",
                           "0000000000000005.json"}) {
    ASSERT_TRUE(std::filesystem::exists(home.path() / "spool" / name)) << name;
    Json entry = Json::parse(testing::read_bytes(home.path() / "spool" / name));
    // The time of arrival is taken out so that the rest can be compared as whole objects.
    entry.erase("received_at");
    spooled.push_back(entry);
  }
  // Because whole objects are compared, a key that is absent here must be absent on disk. I2 has
  // no caption key rather than an empty one, I3 has left_out in place of media_id and sha256, and
  // D2 has has_media false with no media id to fetch.
  const Json expected[] = {
      {{"seq", 1}, {"id", "wamid.I1"}, {"kind", "image"}, {"sender", f::OWNER}, {"mimetype", "image/jpeg"}, {"media_id", "901"},
       {"sha256", digest}, {"caption", "the poster"}},
      {{"seq", 2}, {"id", "wamid.I2"}, {"kind", "image"}, {"sender", f::OWNER}, {"mimetype", "image/png"}, {"media_id", "902"},
       {"sha256", digest}},
      {{"seq", 3}, {"id", "wamid.I3"}, {"kind", "image"}, {"sender", f::OWNER}, {"mimetype", "image/gif"},
       {"left_out", "unsupported-type"}},
      {{"seq", 4}, {"id", "wamid.D1"}, {"kind", "document"}, {"sender", f::OWNER}, {"mimetype", "application/pdf"},
       {"file_name", "Invoice 42.pdf"}, {"has_media", true}, {"media_id", "905"}, {"sha256", digest}, {"caption", "due Friday"}},
      {{"seq", 5}, {"id", "wamid.D2"}, {"kind", "document"}, {"sender", f::OWNER}, {"mimetype", docx}, {"file_name", "CV.docx"},
       {"has_media", false}},
  };
  for (std::size_t i = 0; i < spooled.size(); ++i) EXPECT_EQ(spooled[i], expected[i]) << i;
  EXPECT_EQ(run.spool->size(), 5u);
  EXPECT_EQ(run.wakes, 1);
  // The dropped sticker and the two entries without bytes are recorded as seen like the others, so
  // a repeated delivery does not handle them again.
  for (const std::string id : {"wamid.S1", "wamid.I3", "wamid.D2"}) EXPECT_TRUE(run.seen.contains(id)) << id;
  EXPECT_TRUE(log.contains(Level::Info, "Picture wamid.I1 from 15550001111 taken for Kelvo"));
  EXPECT_TRUE(log.contains(Level::Info, "PDF wamid.D1 from 15550001111 taken for Kelvo"));
  EXPECT_TRUE(log.contains(Level::Info, "Document wamid.D2 from 15550001111 taken for Kelvo"));
  EXPECT_TRUE(log.contains(Level::Info, "Not forwarded to Kelvo: a sticker (message wamid.S1 from 15550001111)"));
  EXPECT_TRUE(log.contains(Level::Info, "Picture wamid.I3 from 15550001111 taken for Kelvo without its bytes (left out: "
                                        "unsupported-type), so that Kelvo tells the owner why"));
  // Captions and file names are the owner's words too and stay out of the log; the lines name the
  // kind, the id and the sender.
  for (const auto& record : log.records()) {
    EXPECT_THAT(record.message, Not(HasSubstr("poster")));
    EXPECT_THAT(record.message, Not(HasSubstr("Invoice")));
  }
}

// A reply names the quoted message by id: its text comes from what the
// bridge took (a text, a caption) or sent, after a restart too.
TEST_F(MetaSideTest, AReplyCarriesTheQuotedTextWhenTheBridgeKnowsIt) {
  const std::string digest = "4Kg+Yx2Ps8DkGzXDDBq0J8B3fLNh9aDNpVCDnBpTF4U=";
  EXPECT_EQ(run.post(f::messages_event(Json::array({f::text_message("wamid.T1", "Dentist on 12 May at 9:30", NOW),
                                                    f::image_message("wamid.I1", "901", "image/jpeg", digest, "this poster")})))
                .status,
            200);
  run.texts.keep("wamid.OUT1", "Reminder: pay the rent 🏠");  // as Kelvo's side keeps what it sent
  // Longer than a quoted text may be, so the fourth case below shows the cut. The result is
  // MAX_QUOTED_CHARACTERS - 1 letters and the ellipsis, which makes the limit exactly when counted
  // in characters; in UTF-8 bytes it is longer, as the ellipsis takes three.
  const std::string long_text(5000, 'x');
  run.texts.keep("wamid.OUT2", long_text);
  struct Case {
    std::string quoted_id;
    std::optional<std::string> quoted;
  };
  const Case cases[] = {
      {"wamid.T1", "Dentist on 12 May at 9:30"},
      {"wamid.I1", "this poster"},
      {"wamid.OUT1", "Reminder: pay the rent 🏠"},
      {"wamid.OUT2", std::string(MAX_QUOTED_CHARACTERS - 1, 'x') + "…"},
      {"wamid.UNKNOWN", std::nullopt},
  };
  // Sends one reply for each case and looks at the entry both in memory and on disk. The round
  // goes into the id (wamid.Ra1 to wamid.Ra5, then wamid.Rb1 and on), because a second round with
  // the same ids would be dropped as repeats.
  const auto check = [&](BridgeRun& bridge, const std::string& round) {
    int n = 0;
    for (const auto& c : cases) {
      const std::string id = "wamid.R" + round + std::to_string(++n);
      EXPECT_EQ(bridge.post(f::messages_event(Json::array({f::reply_message(id, "remind me about this", c.quoted_id)}))).status,
                200);
      const auto ids = bridge.spool->ids();
      // The newest id is at the back. Knowing that the reply is there matters for the loop below,
      // which removes entries from the front until it reaches it; in the first pass these are T1
      // and I1, afterwards the reply before.
      ASSERT_EQ(ids.back(), id);
      std::optional<SpoolEntry> entry;
      while ((entry = bridge.spool->first()) && entry->id != id) bridge.spool->remove(*entry);
      EXPECT_EQ(entry->message, "remind me about this") << c.quoted_id;
      // In memory an unknown quotation is an empty string, while on disk the key is left out
      // altogether. Both are checked, since whoever reads the file has only the missing key to go
      // by.
      EXPECT_EQ(entry->quoted, c.quoted.value_or("")) << c.quoted_id;
      const Json on_disk = Json::parse(testing::read_bytes(home.path() / "spool" / fmt::format("{:016}.json", entry->seq)));
      EXPECT_EQ(on_disk.contains("quoted"), c.quoted.has_value()) << c.quoted_id;
    }
  };
  check(run, "a");
  // This run reads the texts from texts.log. The same five answers, the cut one included, show
  // that texts taken from the owner and texts sent by Kelvo both outlast a restart.
  BridgeRun restarted(home.path(), clock, cloud);
  check(restarted, "b");
  // Ra5 is the fifth case of the first round. An unknown quotation does not hold the reply back;
  // it is only noted at debug level.
  EXPECT_TRUE(log.contains(Level::Debug, "Message wamid.Ra5 replies to message wamid.UNKNOWN, whose text this bridge does not know"));
  for (const auto& record : log.records()) EXPECT_THAT(record.message, Not(HasSubstr("Dentist")));
}

TEST_F(MetaSideTest, ADeliveryMetaRepeatsIsTakenOnceEvenAfterARestart) {
  const Json payload = f::messages_event(Json::array({f::text_message("wamid.R1", "once", NOW)}));
  EXPECT_EQ(run.post(payload).status, 200);
  // The second post is answered with 200 like the first: the repeat is a success for Meta, and an
  // error would only bring it back again.
  EXPECT_EQ(run.post(payload).status, 200);
  EXPECT_EQ(run.spool->size(), 1u);
  {
    BridgeRun restarted(home.path(), clock, cloud);  // still in the spool
    EXPECT_EQ(restarted.post(payload).status, 200);
    EXPECT_EQ(restarted.spool->size(), 1u);
    // Removing the entry leaves the spool empty, so the next run can no longer learn the id from
    // there.
    restarted.spool->remove(*restarted.spool->first());  // delivered to Kelvo
  }
  // Now only seen.log knows the message. It is neither spooled nor does it wake anyone, so Kelvo
  // does not get a message it has already had.
  BridgeRun later(home.path(), clock, cloud);
  EXPECT_EQ(later.post(payload).status, 200);
  EXPECT_EQ(later.spool->size(), 0u);
  EXPECT_EQ(later.wakes, 0);
}

TEST_F(MetaSideTest, AFullSpoolIsA503SoMetaPostsAgainAndNothingIsLost) {
  // A folder apart from the fixture's run, with room for a single entry, so the second message
  // already meets a full spool.
  BridgeRun full(home.path() / "full", clock, cloud, {.max_entries = 1});
  const Json first = f::messages_event(Json::array({f::text_message("wamid.F1", "one", NOW)}));
  const Json both = f::messages_event(Json::array({f::text_message("wamid.F1", "one", NOW), f::text_message("wamid.F2", "two", NOW)}));
  EXPECT_EQ(full.post(first).status, 200);
  // F1 is a repeat and needs no room, but F2 does not fit. One message that cannot be kept makes
  // the whole post a 503, because Meta repeats posts and not single messages.
  EXPECT_EQ(full.post(both).status, 503);
  EXPECT_TRUE(log.contains(Level::Error, "Message wamid.F2 from 15550001111 cannot be kept for Kelvo: the spool is full"));
  full.spool->remove(*full.spool->first());
  // This works only if F2 was not marked as seen when it failed to fit; otherwise the retry would
  // be dropped as a repeat and the message lost.
  EXPECT_EQ(full.post(both).status, 200);  // Meta's retry: the first is a repeat, the second is taken
  ASSERT_EQ(full.spool->size(), 1u);
  EXPECT_EQ(full.spool->first()->id, "wamid.F2");
}

TEST_F(MetaSideTest, ASignedBodyThatIsNotJsonIsAcknowledgedAndLeftOut) {
  const std::string body = "{not json";
  // The signature is right, so the post did come from the holder of the app secret, but sending
  // the same bytes again would not make them JSON. A 200 ends the matter, and the log gives the
  // size, 9 bytes here, and not the content.
  EXPECT_EQ(run.side.event(signature_for(f::APP_SECRET, body), body).status, 200);
  EXPECT_TRUE(log.contains(Level::Warning, "A signed webhook post of 9 bytes is not JSON; left out"));
}

}  // namespace
}  // namespace kelvo::bridge::cloud
