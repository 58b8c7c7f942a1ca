// The delivery to a fake Kelvo on a manual clock: what each webhook gets,
// retries that keep the order, refusals set aside, voice notes fetched once;
// pictures and documents fetched from a fake Graph API within their bounds
// and their digests, and what Kelvo is and is not given of each.
#include "kelvo/bridge/cloud/delivery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "bridge/cloud/cloud_fixtures.h"
#include "kelvo/bridge/cloud/graph_client.h"
#include "kelvo/bridge/cloud/signature.h"
#include "kelvo/core/media/pdf_text.h"
#include "kelvo/core/media/picture.h"
#include "kelvo/core/text/hex.h"
#include "kelvo/core/text/json.h"
#include "support/fake_http_server.h"
#include "support/file_bytes.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "support/waits.h"

namespace kelvo::bridge::cloud {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::logging::Level;

// The sender is fixed, so the log lines the tests match can spell it out. Fields not named here
// keep their defaults, so the entry has no media id, quote or edit mark.
SpoolEntry text(const std::string& id, const std::string& message) {
  return SpoolEntry{.id = id, .kind = "text", .sender = "15550001111", .message = message};
}

// A spool in a temporary home, a fake Kelvo on a socket in that home, and the delivery between
// them. A test sets up handlers, `fetch` and the spool first, then calls start(). It drives
// retries with clock.advance() and waits with await_sleep() or wait_for(), so no test depends on
// real pauses.
class DeliveryTest : public ::testing::Test {
 protected:
  // These answers hold unless a test registers its own handler for a path. The document answer is
  // 200 with "ignored": tests that use it still expect the entry to leave the spool, so it is the
  // HTTP status that settles an entry, not the word in the body.
  DeliveryTest() {
    kelvo.reply("POST", "/whatsapp/incoming/text", 200, R"({"status": "received"})");
    kelvo.reply("POST", "/whatsapp/incoming/audio", 200, R"({"status": "received"})");
    kelvo.reply("POST", "/whatsapp/incoming/image", 200, R"({"status": "received"})");
    kelvo.reply("POST", "/whatsapp/incoming/document", 200, R"({"status": "ignored", "reason": "Unsupported document type"})");
    // The path must be the one `client` is built with below; the two are written out separately.
    kelvo.serve_on_socket(home.path() / "kelvo.sock");
  }

  // Starts the delivery over what the spool holds by then.
  void start() {
    // `*spool` is taken here, so a test that wants another spool must assign it before start().
    // The lambda reads `fetch` at each call and drops the byte bound it is given;
    // MediaDeliveryTest works the bound out again from the entry.
    delivery = std::make_unique<Delivery>(
        *spool, client,
        [this](const SpoolEntry& entry, std::size_t, std::optional<std::uint64_t>& stated_size) -> Result<std::string> {
          // Counted before the call, so a fetch that fails counts as well.
          ++fetches;
          return fetch(entry, stated_size);
        },
        clock);
    delivery->start();
  }
  // The "message" of each text post in the order of arrival. Posts that Kelvo answered with 503 or
  // 400 are included, so a retried text appears once for each try.
  std::vector<std::string> texts_posted() const {
    std::vector<std::string> texts;
    for (const auto& request : kelvo.requests()) {
      if (request.path == "/whatsapp/incoming/text") texts.push_back(Json::parse(request.body)["message"]);
    }
    return texts;
  }
  // Waits until the delivery sleeps with nothing to do.
  bool spool_empties() const { return clock.await_sleep() && spool->size() == 0; }

  // What the tests' handlers and fetches count: first, so it outlives every
  // thread that may still touch it (the fake's, the delivery's) after a
  // test's body has returned.
  std::atomic<int> answered{0};
  std::atomic<int> posts{0};
  // How many fetches still fail. Handlers test `failures_left-- > 0`: set to 1, the first call
  // sees 1 and fails, the next sees 0 and works, and later ones see negative numbers and work too.
  std::atomic<int> failures_left{0};
  testing::TempDir home;
  // Retries are timed by this clock, so a wait of seconds ends when a test advances it and log
  // lines such as "next try in 1 s" are exact.
  testing::ManualClock clock{core::time::TimePoint{std::chrono::seconds{1'800'000'000}}};
  testing::LogCapture log;
  testing::FakeHttpServer kelvo;
  core::http::HttpClient http;
  // Members are built in order of declaration and destroyed in reverse, so `http` and `home` must
  // stay above this line.
  KelvoClient client{http, home.path() / "kelvo.sock"};
  // Opened on an empty folder with the default bounds. Sequence numbers therefore start at 1,
  // which is why tests can name files such as 0000000000000001.json.
  std::unique_ptr<Spool> spool = std::move(Spool::open(home.path() / "spool", clock).value());
  // A medium's bytes, and the size the provider states.
  std::function<Result<std::string>(const SpoolEntry&, std::optional<std::uint64_t>&)> fetch =
      [](const SpoolEntry&, std::optional<std::uint64_t>&) -> Result<std::string> {
    return std::string("OggS-voice");
  };
  std::atomic<int> fetches{0};
  std::unique_ptr<Delivery> delivery;  // last: it ends before what it uses
};

TEST_F(DeliveryTest, TextGoesAsJsonWithItsIdAndAVoiceNoteRawWithItsHeaders) {
  ASSERT_TRUE(spool->add(text("wamid.T1", "hello")).ok());
  ASSERT_TRUE(spool->add(SpoolEntry{.id = "wamid.A1", .kind = "audio", .sender = "15550001111", .mimetype = "audio/ogg",
                                    .media_id = "media-1"}).ok());
  start();
  // Entries go out one at a time in spool order, so the audio post, added second, shows that the
  // text has gone too. The entry is removed only after Kelvo's answer, hence the further wait
  // until the spool is empty.
  ASSERT_TRUE(kelvo.wait_for("/whatsapp/incoming/audio", 1));
  ASSERT_TRUE(spool_empties());
  const auto requests = kelvo.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Compared as parsed JSON, so key order and spacing do not matter, but an extra key would fail:
  // a plain text must not carry "edits" or "quoted".
  EXPECT_EQ(Json::parse(requests[0].body), Json::parse(R"({"sender": "15550001111", "message": "hello", "id": "wamid.T1"})"));
  EXPECT_EQ(requests[1].body, "OggS-voice");
  EXPECT_EQ(requests[1].header("X-Sender"), "15550001111");
  EXPECT_EQ(requests[1].header("X-Message-Id"), "wamid.A1");
  EXPECT_EQ(requests[1].header("Content-Type"), "audio/ogg");
}

TEST_F(DeliveryTest, WhileKelvoIsBusyTheOldestIsRetriedWithBackoffAndNothingOvertakesIt) {
  kelvo.on("POST", "/whatsapp/incoming/text", [this](const httplib::Request&, httplib::Response& response) {
    // Posts 1 and 2 get 503 and post 3 gets 200. All three are for "one", because nothing else may
    // go before it is settled.
    const bool busy = ++answered <= 2;
    response.status = busy ? 503 : 200;
    response.set_content(busy ? R"({"status": "busy"})" : R"({"status": "received"})", "application/json");
  });
  for (const char* id : {"one", "two", "three"}) ASSERT_TRUE(spool->add(text(id, id)).ok());
  start();
  ASSERT_TRUE(clock.await_sleep());  // after the first refusal: 1 s
  // The 3 waiting include message one itself, which stays in the spool while it is retried.
  EXPECT_TRUE(log.contains(Level::Warning, "Kelvo cannot take message one yet (HTTP 503 (busy)); 3 waiting, next try in 1 s"));
  // One millisecond short of the first wait. The second await_sleep() lets the delivery settle
  // again, so that a post made too early would show in the count.
  clock.advance(999ms);
  ASSERT_TRUE(clock.await_sleep());
  EXPECT_EQ(kelvo.requests().size(), 1u);  // not before its time
  clock.advance(1ms);
  ASSERT_TRUE(kelvo.wait_for("/whatsapp/incoming/text", 2));
  ASSERT_TRUE(clock.await_sleep());  // then 2 s
  clock.advance(2s);
  ASSERT_TRUE(spool_empties());
  // Two refused tries and one accepted for "one", then the others in the order they were added.
  EXPECT_EQ(texts_posted(), (std::vector<std::string>{"one", "one", "one", "two", "three"}));
  // Logged once "one" is accepted and gone from the spool, so the 2 are "two" and "three".
  EXPECT_TRUE(log.contains(Level::Info, "Kelvo is answering again; 2 message(s) still waiting"));
  EXPECT_EQ(log.messages(Level::Warning).size(), 1u);  // the repeats at DEBUG
}

TEST_F(DeliveryTest, AMessageKelvoRefusesForGoodIsSetAsideAndTheRestGoOn) {
  kelvo.on("POST", "/whatsapp/incoming/text", [](const httplib::Request& request, httplib::Response& response) {
    // A 400 is final, unlike the 503 of the test above: the entry is not tried again and does not
    // hold up the next one.
    response.status = Json::parse(request.body)["id"] == "bad" ? 400 : 200;
    response.set_content("{}", "application/json");
  });
  // The bad entry is added first, so that "good" can arrive only if the delivery moves past it.
  ASSERT_TRUE(spool->add(text("bad", "x")).ok());
  ASSERT_TRUE(spool->add(text("good", "y")).ok());
  start();
  ASSERT_TRUE(kelvo.wait_for("/whatsapp/incoming/text", 2));
  ASSERT_TRUE(spool_empties());
  EXPECT_TRUE(log.contains(Level::Error, "Kelvo refused message bad from 15550001111 for good (HTTP 400); kept in the spool's rejected/ folder"));
  // The file keeps the name it had in the spool, its sequence number padded to 16 digits; "bad"
  // was the first entry added.
  EXPECT_TRUE(fs::exists(home.path() / "spool" / "rejected" / "0000000000000001.json"));
}

// Traced: v1's first fetch fails and waits, its second works, Kelvo answers 503, and the same
// bytes are posted again and accepted. Then v2's fetch fails for good and t3 goes through.
TEST_F(DeliveryTest, AVoiceNoteIsFetchedOnceWhateverKelvoSaysAndAFetchThatCannotWorkIsSetAside) {
  kelvo.on("POST", "/whatsapp/incoming/audio", [this](const httplib::Request&, httplib::Response& response) {
    response.status = ++posts == 1 ? 503 : 200;
    response.set_content("{}", "application/json");
  });
  failures_left = 1;
  fetch = [this](const SpoolEntry& entry, std::optional<std::uint64_t>&) -> Result<std::string> {
    // The kind of error decides what follows: invalid_input sets the entry aside at once,
    // unavailable leaves it for a later try. "gone" is checked first, so v2 never touches the
    // countdown meant for v1.
    if (entry.media_id == "gone") return Status::invalid_input("HTTP 404: Unsupported get request");
    if (failures_left-- > 0) return Status::unavailable("cannot reach the WhatsApp Cloud API: refused");
    return std::string("OggS");
  };
  ASSERT_TRUE(spool->add(SpoolEntry{.id = "v1", .kind = "audio", .sender = "1", .mimetype = "audio/ogg", .media_id = "m"}).ok());
  ASSERT_TRUE(spool->add(SpoolEntry{.id = "v2", .kind = "audio", .sender = "1", .mimetype = "audio/ogg", .media_id = "gone"}).ok());
  ASSERT_TRUE(spool->add(text("t3", "after")).ok());
  start();
  ASSERT_TRUE(clock.await_sleep());  // the fetch may work later
  EXPECT_TRUE(log.contains(Level::Warning, "Kelvo cannot take message v1 yet (its audio cannot be fetched from WhatsApp"));
  clock.advance(1s);
  ASSERT_TRUE(kelvo.wait_for("/whatsapp/incoming/audio", 1));
  ASSERT_TRUE(clock.await_sleep());  // Kelvo busy: the bytes are kept, not fetched again
  clock.advance(2s);
  ASSERT_TRUE(kelvo.wait_for("/whatsapp/incoming/text", 1));
  ASSERT_TRUE(spool_empties());
  // A third fetch for v1 would make this 4 and mean that the bytes were thrown away when Kelvo was
  // busy.
  EXPECT_EQ(fetches, 3);  // v1 twice (once refused), v2 once
  EXPECT_EQ(posts, 2);
  EXPECT_TRUE(log.contains(Level::Error, "Voice note v2 from 1 cannot be fetched from WhatsApp (HTTP 404: Unsupported get request)"));
}

// After an entry was retried and then set aside, the delivery idles; a new
// message wakes it at once, not at the next idle look.
class DeliveryAfterSetAsideTest : public DeliveryTest, public ::testing::WithParamInterface<bool> {};

// The parameter chooses how the first entry ends: true is a voice note whose fetch fails once for
// now and then for good, false a text that Kelvo answers with 503 and then 400. Either way a retry
// wait comes before the entry is set aside, and that wait must not linger into the idle state.
TEST_P(DeliveryAfterSetAsideTest, ANewMessageIsDeliveredAtOnceAfterARetriedEntryWasSetAside) {
  const bool voice_note = GetParam();
  kelvo.on("POST", "/whatsapp/incoming/text", [this](const httplib::Request& request, httplib::Response& response) {
    const bool first = ++answered == 1;
    // An id other than "bad" gets 200; "bad" gets 503 on the first text post of the test and 400
    // after it.
    response.status = Json::parse(request.body)["id"] != "bad" ? 200 : first ? 503 : 400;
    response.set_content("{}", "application/json");
  });
  // Matters for the voice note alone; a text is posted without a fetch.
  failures_left = 1;
  fetch = [this](const SpoolEntry&, std::optional<std::uint64_t>&) -> Result<std::string> {
    if (failures_left-- > 0) return Status::unavailable("cannot reach the WhatsApp Cloud API: refused");
    return Status::invalid_input("HTTP 404: Unsupported get request");
  };
  if (voice_note) {
    ASSERT_TRUE(spool->add(SpoolEntry{.id = "bad", .kind = "audio", .sender = "1", .mimetype = "audio/ogg", .media_id = "m"}).ok());
  } else {
    ASSERT_TRUE(spool->add(text("bad", "x")).ok());
  }
  start();
  ASSERT_TRUE(clock.await_sleep());  // retrying
  clock.advance(RETRY_FIRST);
  ASSERT_TRUE(spool_empties());  // set aside; idle
  ASSERT_TRUE(spool->add(text("later", "y")).ok());
  // The clock is not advanced after this, so only the wake can end the idle sleep in time for the
  // post expected below.
  delivery->wake();
  // For the voice note "later" is the only text ever posted; for the text it is the third, after
  // the two tries of "bad".
  ASSERT_TRUE(kelvo.wait_for("/whatsapp/incoming/text", voice_note ? 1 : 3));  // the clock stands still
  EXPECT_EQ(texts_posted().back(), "y");
  EXPECT_TRUE(fs::exists(home.path() / "spool" / "rejected" / "0000000000000001.json"));
}

// Bool() runs the test with false and with true, that is, once for the refused text and once for
// the lost voice note.
INSTANTIATE_TEST_SUITE_P(KelvoRefusesOrTheVoiceNoteIsGone, DeliveryAfterSetAsideTest, ::testing::Bool());

TEST_F(DeliveryTest, AStopLeavesTheEntryUnderWayForTheNextStart) {
  testing::Gate hung;
  // Captures the gate of the test body by reference, so the gate must be opened before the body
  // ends or the fake's thread would stay in wait().
  kelvo.on("POST", "/whatsapp/incoming/text", [&](const httplib::Request&, httplib::Response& response) {
    hung.wait();
    response.set_content("{}", "application/json");
  });
  ASSERT_TRUE(spool->add(text("t1", "x")).ok());
  start();
  // Makes sure that the post is under way and hanging in the handler, so the stop below meets an
  // entry half delivered rather than one not yet begun.
  ASSERT_TRUE(hung.await_waiters(1));
  // The gate opens only after stop() has returned, so no answer can end the post; cancelling the
  // HTTP client does. Without the cancel, stop() could be left waiting for a reply that comes only
  // after it.
  http.cancel();
  delivery->stop();
  hung.open();
  // A post cut off before its answer is no delivery, so the entry must still be there to be sent
  // again.
  EXPECT_EQ(spool->size(), 1u);
}

// The form in which a SpoolEntry carries its medium's sha256. Tests give the digest of the served
// bytes for a match, or of other bytes to force a mismatch.
std::string hex_digest(const std::string& bytes) {
  const auto digest = sha256(bytes);
  return core::text::to_hex(digest->data(), digest->size());
}

// The spool is the linked-device bridge's too: what it left there (a home
// that changed modes) is carried as that bridge carries it, its media
// never fetched again.
TEST_F(DeliveryTest, WhatTheLinkedDeviceBridgeSpooledIsCarriedAsItWouldCarryIt) {
  // The folder the fixture's spool already has open. The files are written behind its back, which
  // is why the spool is opened anew before start().
  const fs::path dir = home.path() / "spool";
  // The keys all six records share, with a trailing comma, so that each record is its own "seq",
  // "id" and "kind", then this, then what is special to it.
  const std::string head = R"("sender":"15550001111","received_at":"2026-01-01T00:00:00.000Z","key":{"remoteJid":"15550001111@s.whatsapp.net","fromMe":false},)";
  testing::write_bytes(dir / "0000000000000001.json",
                       R"({"seq":1,"id":"3EB0A","kind":"image",)" + head + R"("mimetype":"image/jpeg","caption":"the menu"})");
  // The picture's bytes lie beside the record under the same number, with the kind as extension.
  // That the post carries them, with no fetch made, shows they were read from here.
  testing::write_bytes(dir / "0000000000000001.image", "JPEG-bytes");
  testing::write_bytes(dir / "0000000000000002.json",
                       R"({"seq":2,"id":"3EB0B","kind":"text",)" + head + R"("message":"at 10 instead","edits":"3EB0T"})");
  // "quoted" holds the quoted text itself, not the id of the message replied to, and must reach
  // Kelvo as it stands.
  testing::write_bytes(dir / "0000000000000003.json",
                       R"({"seq":3,"id":"3EB0C","kind":"text",)" + head + R"("message":"this one","quoted":"the menu"})");
  // has_media false means there are no bytes to look for: the document is posted with an empty
  // body and its name.
  testing::write_bytes(dir / "0000000000000004.json", R"({"seq":4,"id":"3EB0D","kind":"document",)" + head +
                                                          R"("mimetype":"application/msword","file_name":"a.doc","has_media":false})");
  // 5242881 is 5 MiB plus one byte, the first size over the picture bound. The next record was
  // left out for its type and has no size.
  testing::write_bytes(dir / "0000000000000005.json", R"({"seq":5,"id":"3EB0E","kind":"image",)" + head +
                                                          R"("mimetype":"image/jpeg","left_out":"too-large","size":5242881})");
  testing::write_bytes(dir / "0000000000000006.json", R"({"seq":6,"id":"3EB0F","kind":"image",)" + head +
                                                          R"("mimetype":"image/gif","left_out":"unsupported-type"})");
  // Opening reads in the records written above. It has to come before start(), which binds the
  // delivery to the spool of that moment.
  spool = std::move(Spool::open(dir, clock).value());
  start();
  // Records 1, 5 and 6 are the pictures, so the third image post is the last of the six.
  ASSERT_TRUE(kelvo.wait_for("/whatsapp/incoming/image", 3));
  ASSERT_TRUE(spool_empties());
  const auto requests = kelvo.requests();
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[0].path, "/whatsapp/incoming/image");
  EXPECT_EQ(requests[0].body, "JPEG-bytes");
  EXPECT_EQ(requests[0].header("X-Caption"), "the menu");
  EXPECT_EQ(Json::parse(requests[1].body),
            Json::parse(R"({"sender": "15550001111", "message": "at 10 instead", "id": "3EB0B", "edits": "3EB0T"})"));
  EXPECT_EQ(Json::parse(requests[2].body)["quoted"], "the menu");
  EXPECT_EQ(requests[3].body, "");
  EXPECT_EQ(requests[3].header("X-File-Name"), "a.doc");
  // Pictures it left out for their size or type: without bytes, with why.
  for (const auto& [request, id, left_out, size] :
       {std::tuple{requests[4], "3EB0E", "too-large", "5242881"}, std::tuple{requests[5], "3EB0F", "unsupported-type", ""}}) {
    EXPECT_EQ(request.header("X-Message-Id"), id);
    EXPECT_EQ(request.body, "") << id;
    EXPECT_EQ(request.header("X-Left-Out"), left_out) << id;
    EXPECT_EQ(request.header("X-Size"), size) << id;
  }
  EXPECT_EQ(fetches, 0);
}

// The media fetched through the Graph API client from a fake, as the
// bridge fetches them.
class MediaDeliveryTest : public DeliveryTest {
 protected:
  // Replaces the fixture's canned fetch. The client gets the bound for the entry's kind, the
  // digest to check, and a place to put the size the provider states, which ends up in X-Size when
  // the medium is left out.
  MediaDeliveryTest() {
    fetch = [this](const SpoolEntry& entry, std::optional<std::uint64_t>& stated_size) {
      return graph_client.fetch_medium(entry.media_id, max_media_bytes(entry), entry.sha256, &stated_size);
    };
  }
  // The delivery ends before the client it fetches with, and that client's
  // connections before the fake they are kept open to.
  ~MediaDeliveryTest() override { delivery.reset(); }
  // Sets the sender for the caller and returns the entry as the spool stored it. It uses EXPECT
  // because gtest's ASSERT macros work only in functions that return void.
  SpoolEntry add(SpoolEntry entry) {
    entry.sender = "15550001111";
    auto added = spool->add(std::move(entry));
    EXPECT_TRUE(added.ok()) << added.status().message();
    return *added;
  }
  std::vector<testing::RecordedRequest> posted(const std::string& path) const {
    std::vector<testing::RecordedRequest> found;
    for (const auto& request : kelvo.requests()) {
      if (request.path == path) found.push_back(request);
    }
    return found;
  }

  std::atomic<std::size_t> produced{0};  // bytes a download made: before the fake, which makes them
  // Members of this class are destroyed before those of DeliveryTest, `delivery` among them. That
  // is why the destructor resets the delivery by hand: its thread could otherwise still be
  // fetching through a client that is gone.
  fixtures::FakeGraph graph;
  CloudSettings cloud = fixtures::settings(graph.base_url());
  core::http::HttpClient graph_http;
  GraphClient graph_client{graph_http, cloud};
};

TEST_F(MediaDeliveryTest, EachPictureAndDocumentReachesItsWebhookWithItsHeadersAndOnlyAPdfIsFetched) {
  const std::string jpeg = "\xFF\xD8\xFF\xE0 a poster";
  const std::string png = "\x89PNG\r\n\x1A\n a screenshot";
  const std::string webp = "RIFF\x10\0\0\0WEBPVP8 ";
  const std::string pdf = "%PDF-1.7 an invoice";
  const std::string docx = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  graph.serve_medium("901", jpeg, "image/jpeg", jpeg.size());
  // No stated size here and no digest in the entry below: a medium that comes without either must
  // still be delivered.
  graph.serve_medium("902", png, "image/png", std::nullopt);
  graph.serve_medium("903", webp, "image/webp", webp.size());
  graph.serve_medium("905", pdf, "application/pdf", pdf.size());
  add({.id = "wamid.I1", .kind = "image", .mimetype = "image/jpeg", .media_id = "901", .sha256 = hex_digest(jpeg),
       .caption = "📅 Tuesday's plan: 50% off & more"});
  add({.id = "wamid.I2", .kind = "image", .mimetype = "image/png", .media_id = "902"});
  add({.id = "wamid.I3", .kind = "image", .mimetype = "image/webp", .media_id = "903", .sha256 = hex_digest(webp)});
  add({.id = "wamid.D1", .kind = "document", .mimetype = "application/pdf", .media_id = "905", .sha256 = hex_digest(pdf),
       .caption = "due Friday", .file_name = "Invoice 42 (März).pdf", .has_media = true});
  // No media_id and no has_media: this type is passed on by name only, so Kelvo gets its headers
  // and an empty body.
  add({.id = "wamid.D2", .kind = "document", .mimetype = docx, .file_name = "CV.docx"});
  start();
  ASSERT_TRUE(kelvo.wait_for("/whatsapp/incoming/document", 2));
  ASSERT_TRUE(spool_empties());

  // The fake (cpp-httplib) percent-decodes header values as it reads them,
  // so captions and file names show here as they were written; how they are
  // encoded is KelvoClient.CaptionsAndFileNamesArePercentEncodedAsJavaScriptDoes.
  struct Expected {
    std::string path, id, body, type, caption, file_name;
  };
  const Expected expected[] = {
      {"/whatsapp/incoming/image", "wamid.I1", jpeg, "image/jpeg", "📅 Tuesday's plan: 50% off & more", ""},
      {"/whatsapp/incoming/image", "wamid.I2", png, "image/png", "", ""},
      {"/whatsapp/incoming/image", "wamid.I3", webp, "image/webp", "", ""},
      {"/whatsapp/incoming/document", "wamid.D1", pdf, "application/pdf", "due Friday", "Invoice 42 (März).pdf"},
      {"/whatsapp/incoming/document", "wamid.D2", "", docx, "", "CV.docx"},
  };
  const auto requests = kelvo.requests();
  ASSERT_EQ(requests.size(), std::size(expected));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& got = requests[i];
    const auto& want = expected[i];
    EXPECT_EQ(got.path, want.path) << want.id;
    EXPECT_EQ(got.header("X-Message-Id"), want.id);
    EXPECT_EQ(got.header("X-Sender"), "15550001111") << want.id;
    EXPECT_EQ(got.body, want.body) << want.id;
    EXPECT_EQ(got.header("Content-Type"), want.type) << want.id;
    EXPECT_EQ(got.header("X-Caption"), want.caption) << want.id;
    EXPECT_EQ(got.header("X-File-Name"), want.file_name) << want.id;
    // header() gives an empty string for a missing header as well, so only the count tells a
    // header left out from one sent empty.
    EXPECT_EQ(got.headers.count("X-Caption"), want.caption.empty() ? 0u : 1u) << "an empty caption is left out: " << want.id;
  }
  // Each medium takes two requests, its description and then the download at the URL found there.
  // The exact list also shows that nothing was fetched twice.
  EXPECT_EQ(graph.fetched(), (std::vector<std::string>{"/v23.0/901", "/download/901", "/v23.0/902", "/download/902",
                                                       "/v23.0/903", "/download/903", "/v23.0/905", "/download/905"}))
      << "the .docx is never fetched";
  // Records and media files lie directly in the folder and must be gone; a subfolder such as
  // rejected/ may stay.
  for (const auto& file : fs::directory_iterator(home.path() / "spool")) {
    EXPECT_TRUE(file.is_directory()) << file.path() << " is left behind";
  }
}

// Media over their bounds reach Kelvo without their bytes, marked left out
// (X-Left-Out, and X-Size when Meta stated the size), so that Kelvo tells
// the owner: by the size Meta states they are not downloaded; by their
// bytes they are read no further than the bound; either way the mark is
// kept in the spool, so a busy Kelvo has them posted again without a
// second fetch. Bytes that keep failing their digest are set aside after
// MAX_MISMATCHED_DOWNLOADS downloads. The messages after them go on.
TEST_F(MediaDeliveryTest, MediaOverTheirBoundsAreLeftOutAndBytesThatFailTheirDigestAreSetAside) {
  const std::size_t picture_bound = core::media::MAX_PICTURE_BYTES;
  const std::size_t pdf_bound = core::media::MAX_PDF_BYTES;
  // The bytes served are small on purpose: only the stated size can be the reason for leaving the
  // picture out.
  graph.serve_medium("911", "small", "image/jpeg", picture_bound + 1);  // Meta says it is too large
  // The bytes say so: up to 256 MiB, made as they are read.
  graph.serve_medium("912", "", "image/jpeg", std::nullopt);
  // Takes the place of the download that serve_medium() has just registered for 912, so it must
  // come after that call.
  graph.server.on("GET", "/download/912", [this](const httplib::Request&, httplib::Response& response) {
    response.set_content_provider(256u << 20, "image/jpeg", [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
      const std::string chunk(64u << 10, 'x');
      // The total made so far. At 64 KiB a chunk, the 5 MiB bound is reached after 80 chunks,
      // while the whole body would take 4096.
      produced = offset + chunk.size();
      return sink.write(chunk.data(), chunk.size());
    });
  });
  graph.serve_medium("913", "small", "application/pdf", pdf_bound + 1);
  // 16 is the true length of these bytes, so the size gives no cause for complaint and the digest
  // alone fails.
  graph.serve_medium("914", "%PDF-1.7 altered", "application/pdf", 16);
  std::atomic<int> image_posts{0};
  kelvo.on("POST", "/whatsapp/incoming/image", [&](const httplib::Request&, httplib::Response& response) {
    // Image post 1 is BIG1, post 2 is BIG2 and gets the 503, post 3 is BIG2 again.
    response.status = ++image_posts == 2 ? 503 : 200;  // busy for BIG2 once
    response.set_content(R"({"status": "ignored", "reason": "Picture left out by the bridge"})", "application/json");
  });
  add({.id = "wamid.BIG1", .kind = "image", .mimetype = "image/jpeg", .media_id = "911", .caption = "the poster"});
  add({.id = "wamid.BIG2", .kind = "image", .mimetype = "image/jpeg", .media_id = "912"});
  add({.id = "wamid.BIG3", .kind = "document", .mimetype = "application/pdf", .media_id = "913", .file_name = "scan.pdf",
       .has_media = true});
  add({.id = "wamid.BAD", .kind = "document", .mimetype = "application/pdf", .media_id = "914",
       .sha256 = hex_digest("%PDF-1.7 the original"), .has_media = true});
  add({.id = "wamid.AFTER", .kind = "text", .message = "after them"});
  start();
  ASSERT_TRUE(clock.await_sleep()) << "Kelvo busy for BIG2";
  // Entry 2 is BIG2, now waiting for its retry. With the mark already on disk, the retry can be
  // posted without asking the Graph API again.
  EXPECT_EQ(Json::parse(testing::read_bytes(home.path() / "spool" / "0000000000000002.json"))["left_out"], "too-large")
      << "marked before it was posted";
  clock.advance(RETRY_FIRST);
  // With a limit of 3 the loop runs twice, after downloads 1 and 2. The third mismatch sets the
  // entry aside without another wait. RETRY_MAX is long enough for whichever backoff step is due.
  for (int download = 1; download < MAX_MISMATCHED_DOWNLOADS; ++download) {
    ASSERT_TRUE(clock.await_sleep()) << "retrying the download " << download;
    clock.advance(RETRY_MAX);
  }
  ASSERT_TRUE(kelvo.wait_for("/whatsapp/incoming/text", 1));
  ASSERT_TRUE(spool_empties());

  EXPECT_EQ(texts_posted(), std::vector<std::string>{"after them"});
  struct Expected {
    std::string path, id, type, size, caption, file_name;
  };
  // BIG2 appears twice because of the 503, and without a size because Meta stated none. BAD is
  // absent: bytes that fail their digest are not posted at all.
  const Expected expected[] = {
      {"/whatsapp/incoming/image", "wamid.BIG1", "image/jpeg", std::to_string(picture_bound + 1), "the poster", ""},
      {"/whatsapp/incoming/image", "wamid.BIG2", "image/jpeg", "", "", ""},
      {"/whatsapp/incoming/image", "wamid.BIG2", "image/jpeg", "", "", ""},
      {"/whatsapp/incoming/document", "wamid.BIG3", "application/pdf", std::to_string(pdf_bound + 1), "", "scan.pdf"},
  };
  std::vector<testing::RecordedRequest> media;
  for (const auto& request : kelvo.requests()) {
    if (request.path != "/whatsapp/incoming/text") media.push_back(request);
  }
  ASSERT_EQ(media.size(), std::size(expected));
  for (std::size_t i = 0; i < media.size(); ++i) {
    const auto& got = media[i];
    const auto& want = expected[i];
    SCOPED_TRACE(want.id);
    EXPECT_EQ(got.path, want.path);
    EXPECT_EQ(got.header("X-Message-Id"), want.id);
    EXPECT_EQ(got.header("X-Sender"), "15550001111");
    EXPECT_EQ(got.body, "") << "no bytes";
    EXPECT_EQ(got.header("Content-Type"), want.type);
    EXPECT_EQ(got.header("X-Left-Out"), "too-large");
    EXPECT_EQ(got.header("X-Size"), want.size);
    EXPECT_EQ(got.headers.count("X-Size"), want.size.empty() ? 0u : 1u);
    EXPECT_EQ(got.header("X-Caption"), want.caption);
    EXPECT_EQ(got.header("X-File-Name"), want.file_name);
  }
  const auto fetched = graph.fetched();
  EXPECT_EQ(std::count(fetched.begin(), fetched.end(), "/download/911"), 0) << "not downloaded: Meta said its size";
  EXPECT_EQ(std::count(fetched.begin(), fetched.end(), "/download/912"), 1) << "not fetched again for the second post";
  // 32 MiB leaves ample room above the 5 MiB bound for data in flight, yet is far below the 256
  // MiB on offer, so reading the whole body would fail here.
  EXPECT_LT(produced.load(), 32u << 20) << "read no further than its bound (and what the sockets buffer)";
  EXPECT_EQ(std::count(fetched.begin(), fetched.end(), "/download/913"), 0);
  EXPECT_EQ(std::count(fetched.begin(), fetched.end(), "/download/914"), MAX_MISMATCHED_DOWNLOADS);
  for (const char* line : {"Picture wamid.BIG1 from 15550001111 is left out: the medium is larger than 5 MiB; Kelvo is told, "
                           "to tell the owner",
                           "Picture wamid.BIG2 from 15550001111 is left out: the medium is larger than 5 MiB; Kelvo is told, "
                           "to tell the owner",
                           "PDF wamid.BIG3 from 15550001111 is left out: the medium is larger than 10 MiB; Kelvo is told, "
                           "to tell the owner"}) {
    EXPECT_TRUE(log.contains(Level::Warning, line)) << line;
  }
  EXPECT_TRUE(log.contains(Level::Warning, "Kelvo cannot take message wamid.BAD yet (its PDF cannot be fetched from WhatsApp: "
                                           "the medium's bytes do not match its sha256)"));
  EXPECT_TRUE(log.contains(Level::Error, "PDF wamid.BAD from 15550001111 cannot be fetched from WhatsApp (the medium's bytes "
                                         "do not match its sha256, 3 times); kept in the spool's rejected/ folder"));
  // BAD was the fourth entry added. BIG1, the first, was accepted by Kelvo without its bytes and
  // so counts as delivered.
  EXPECT_TRUE(fs::exists(home.path() / "spool" / "rejected" / "0000000000000004.json"));
  EXPECT_FALSE(fs::exists(home.path() / "spool" / "rejected" / "0000000000000001.json")) << "left out, not set aside";
}

// The spool's bound holds for media too: a picture whose bytes do not fit
// is posted from memory, not kept, and a busy Kelvo then has it fetched again.
TEST_F(MediaDeliveryTest, APictureTheSpoolCannotHoldIsPostedWithoutBeingKept) {
  // Holds 64 KiB in all, less than the 100 KiB photo, though the entry's small record fits. The
  // spool is swapped before add() and start(), so both use this one.
  spool = std::move(Spool::open(home.path() / "small", clock, {.max_entries = 10, .max_bytes = 64u << 10}).value());
  const std::string photo(100u << 10, 'p');
  graph.serve_medium("921", photo, "image/jpeg", photo.size());
  std::atomic<int> image_posts{0};
  kelvo.on("POST", "/whatsapp/incoming/image", [&](const httplib::Request&, httplib::Response& response) {
    response.status = ++image_posts == 1 ? 503 : 200;
    response.set_content(R"({"status": "received"})", "application/json");
  });
  add({.id = "wamid.P1", .kind = "image", .mimetype = "image/jpeg", .media_id = "921", .sha256 = hex_digest(photo)});
  start();
  ASSERT_TRUE(clock.await_sleep());  // Kelvo busy
  // Checked during the retry wait, when a picture that fits the spool would have its bytes lying
  // here.
  EXPECT_FALSE(fs::exists(home.path() / "small" / "0000000000000001.image"));
  clock.advance(RETRY_FIRST);
  ASSERT_TRUE(kelvo.wait_for("/whatsapp/incoming/image", 2));
  ASSERT_TRUE(spool_empties());
  EXPECT_EQ(posted("/whatsapp/incoming/image").back().body, photo);
  const auto fetched = graph.fetched();
  // One download for each post. Compare the voice note test, where the bytes are kept and one good
  // fetch serves both posts.
  EXPECT_EQ(std::count(fetched.begin(), fetched.end(), "/download/921"), 2);
  EXPECT_TRUE(log.contains(Level::Warning, "Picture wamid.P1 from 15550001111 is posted without being kept in the spool: the spool is full"));
}

}  // namespace
}  // namespace kelvo::bridge::cloud
