// The spool and the list of ids seen: what survives a restart, in what
// order, within what bounds, and in the linked-device bridge's layout.
#include "kelvo/bridge/cloud/spool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kelvo/bridge/cloud/seen_messages.h"
#include "kelvo/core/text/json.h"
#include "support/file_bytes.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace kelvo::bridge::cloud {
namespace {

namespace fs = std::filesystem;
using core::logging::Level;

// Neither helper sets seq or received_at: the spool fills both in on add, as the file read back in
// the first test shows.
SpoolEntry text(const std::string& id, const std::string& message = "hello") {
  return SpoolEntry{.id = id, .kind = "text", .sender = "15550001111", .message = message};
}

SpoolEntry audio(const std::string& id) {
  return SpoolEntry{.id = id, .kind = "audio", .sender = "15550001111", .mimetype = "audio/ogg", .media_id = "media-1"};
}

class SpoolTest : public ::testing::Test {
 protected:
  // Opening twice on the same folder is how the tests play a restart: the first spool goes out of
  // scope, and the next has only the files to go by.
  std::unique_ptr<Spool> open(SpoolLimits limits = {}) {
    auto spool = Spool::open(dir(), clock, limits);
    EXPECT_TRUE(spool.ok()) << spool.status().message();
    return std::move(spool.value());
  }
  // A subfolder of the temporary one, so it does not exist until open makes it or a test puts
  // something there first.
  fs::path dir() const { return home.path() / "spool"; }

  testing::TempDir home;
  // This instant is 2027-01-15T08:00:00Z, the received_at expected in the first test; a change
  // here has to be made there too.
  testing::ManualClock clock{core::time::TimePoint{std::chrono::seconds{1'800'000'000}}};
};

TEST_F(SpoolTest, EntriesSurviveARestartInArrivalOrderAsTheLinkedDeviceBridgeWritesThem) {
  {
    auto spool = open();
    ASSERT_TRUE(spool->add(text("wamid.1", "first")).ok());
    const auto voice = spool->add(audio("wamid.2"));
    ASSERT_TRUE(voice.ok());
    // Media go in by the entry that add returned, not the one passed in, since the returned one
    // has the seq that names the file.
    ASSERT_TRUE(spool->store_media(*voice, "OggS").ok());
  }
  EXPECT_EQ(testing::mode_of(dir()), 0700u);
  EXPECT_EQ(testing::mode_of(dir() / "0000000000000001.json"), 0600u);
  // Comparing parsed JSON ignores spacing and key order but not extra keys, so this also holds the
  // spool to leaving unused fields such as media_id out of the file.
  EXPECT_EQ(Json::parse(testing::read_bytes(dir() / "0000000000000001.json")),
            Json::parse(R"({"seq": 1, "id": "wamid.1", "kind": "text", "sender": "15550001111",
                            "received_at": "2027-01-15T08:00:00.000Z", "message": "first"})"));
  // One the linked-device bridge left: read the same way.
  testing::write_bytes(dir() / "0000000000000003.json",
                       R"({"seq":3,"id":"3EB0X","kind":"text","sender":"15550001111","received_at":"2026-01-01T00:00:00.000Z",)"
                       R"("key":{"remoteJid":"15550001111@s.whatsapp.net","id":"3EB0X","fromMe":false},"message":"from node"})");
  // The planted file is dated 2026, earlier than the two from 2027, yet comes last: order follows
  // the sequence number, not the time. Its key object, absent from the file checked above, must
  // not keep it from being read.
  auto spool = open();
  ASSERT_EQ(spool->size(), 3u);
  EXPECT_EQ(spool->ids(), (std::vector<std::string>{"wamid.1", "wamid.2", "3EB0X"}));
  const auto head = spool->first();
  EXPECT_EQ(head->message, "first");
  spool->remove(*head);
  EXPECT_EQ(spool->first()->media_id, "media-1");
  EXPECT_EQ(spool->media_of(*spool->first()).value(), "OggS");
  EXPECT_TRUE(spool->has("3EB0X"));
  // Numbering continues from the highest on disk: 3 was the last, so the next is 4, although entry
  // 1 is gone and its number free.
  EXPECT_EQ(spool->add(text("wamid.4"))->seq, 4u);
}

TEST_F(SpoolTest, WhatAKilledRunLeftBehindIsCleanedUp) {
  fs::create_directories(dir());
  testing::write_bytes(dir() / "0000000000000001.json", "{\"seq\": 1, \"id\":");  // not ours: damaged
  testing::write_bytes(dir() / "0000000000000002.audio", "orphan");                // its entry never written
  testing::write_bytes(dir() / ".0000000000000003.json.77.1.tmp", "half");         // a write cut short
  // The capture has to exist before open, because the damaged entry is reported while the folder
  // is being read.
  const testing::LogCapture log;
  auto spool = open();
  EXPECT_EQ(spool->size(), 0u);
  EXPECT_TRUE(log.contains(Level::Error, "Spool entry 0000000000000001.json cannot be read; moved to rejected/"));
  EXPECT_TRUE(fs::exists(dir() / "rejected" / "0000000000000001.json"));
  EXPECT_FALSE(fs::exists(dir() / "0000000000000002.audio"));
  EXPECT_FALSE(fs::exists(dir() / ".0000000000000003.json.77.1.tmp"));
  // Numbering goes on after the rejected entry, so none is overwritten there.
  EXPECT_EQ(spool->add(text("wamid.x"))->seq, 2u);
}

TEST_F(SpoolTest, AFullSpoolRefusesAndRejectedEntriesAreBounded) {
  auto spool = open({.max_entries = 3, .max_bytes = 1u << 20, .max_rejected = 2});
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(spool->add(text(id)).ok());
  EXPECT_EQ(spool->add(text("d")).code(), Code::LimitReached);
  while (const auto head = spool->first()) ASSERT_TRUE(spool->reject(*head).ok());
  // Three rejections against a bound of two push out the oldest, 1, and keep 2 and 3. Sorting is
  // needed because a directory is listed in no fixed order.
  std::vector<std::string> rejected;
  for (const auto& entry : fs::directory_iterator(dir() / "rejected")) rejected.push_back(entry.path().filename());
  std::sort(rejected.begin(), rejected.end());
  EXPECT_EQ(rejected, (std::vector<std::string>{"0000000000000002.json", "0000000000000003.json"}));

  // Here the bytes are the limit: the voice entry fits in 2048, but neither 4096 bytes of media
  // nor a text of that length does, though only one of ten entries is taken.
  auto small = Spool::open(home.path() / "small", clock, {.max_entries = 10, .max_bytes = 2048, .max_rejected = 2});
  const auto voice = (*small)->add(audio("v"));
  EXPECT_EQ((*small)->store_media(*voice, std::string(4096, 'x')).code(), Code::LimitReached);
  EXPECT_EQ((*small)->add(text("long", std::string(4096, 'x'))).code(), Code::LimitReached);
}

// Pictures and documents keep their bytes beside their entry under their
// kind's name, as the linked-device bridge does; the bytes count toward the
// spool's bound, and leave with the entry.
TEST_F(SpoolTest, MediaOfEveryKindLiveBesideTheirEntryWithinTheBound) {
  const SpoolLimits limits{.max_entries = 10, .max_bytes = 8192, .max_rejected = 2};
  {
    auto spool = open(limits);
    const auto picture = spool->add({.id = "wamid.I1", .kind = "image", .sender = "15550001111", .mimetype = "image/png",
                                     .media_id = "901", .sha256 = "abc", .caption = "the poster"});
    const auto pdf = spool->add({.id = "wamid.D1", .kind = "document", .sender = "15550001111", .mimetype = "application/pdf",
                                 .media_id = "902", .file_name = "a.pdf", .has_media = true});
    // A picture needs no has_media flag, while a document carries media only with it; this entry
    // lacks it and so has no bytes to fetch.
    const auto docx = spool->add({.id = "wamid.D2", .kind = "document", .sender = "15550001111", .mimetype = "application/msword",
                                  .file_name = "b.doc"});
    ASSERT_TRUE(picture.ok() && pdf.ok() && docx.ok());
    ASSERT_TRUE(spool->store_media(*picture, std::string(3000, 'i')).ok());
    ASSERT_TRUE(spool->store_media(*pdf, std::string(3000, 'd')).ok());
    EXPECT_EQ(spool->media_of(*docx).code(), Code::NotFound) << "a document without media has none";
    // The two media alone use 6000 of the 8192 bytes, and only three of ten entries are taken, so
    // this refusal is about bytes.
    EXPECT_EQ(spool->add(text("wamid.T1", std::string(1500, 't'))).code(), Code::LimitReached) << "the media fill the bound";
  }
  EXPECT_TRUE(fs::exists(dir() / "0000000000000001.image"));
  EXPECT_TRUE(fs::exists(dir() / "0000000000000002.document"));
  testing::write_bytes(dir() / "0000000000000003.document", "not this entry's");  // it has no media
  testing::write_bytes(dir() / "0000000000000009.image", "its entry never written");
  // Opening sweeps out media by what the entry says, not just by number: entry 3 exists but has no
  // media, so its file goes just as that of number 9 does, which has no entry.
  auto spool = open(limits);
  EXPECT_FALSE(fs::exists(dir() / "0000000000000003.document"));
  EXPECT_FALSE(fs::exists(dir() / "0000000000000009.image"));
  ASSERT_EQ(spool->size(), 3u);
  const SpoolEntry picture = *spool->first();
  EXPECT_EQ(picture.caption, "the poster");
  EXPECT_EQ(picture.sha256, "abc");
  EXPECT_EQ(spool->media_of(picture).value(), std::string(3000, 'i'));
  EXPECT_EQ(spool->add(text("wamid.T1", std::string(1500, 't'))).code(), Code::LimitReached) << "counted after a restart too";
  ASSERT_TRUE(spool->reject(picture).ok());
  EXPECT_TRUE(fs::exists(dir() / "rejected" / "0000000000000001.image"));
  spool->remove(*spool->first());
  EXPECT_FALSE(fs::exists(dir() / "0000000000000002.document"));
  EXPECT_TRUE(spool->add(text("wamid.T1", std::string(1500, 't'))).ok()) << "room again";
  const SpoolEntry left = *spool->first();
  EXPECT_EQ(left.file_name, "b.doc");
  EXPECT_FALSE(left.has_media);
}

// A medium found over its bound is marked left out where its entry stands,
// on disk at once: it carries no media from then on, its address is no
// longer kept, and its bytes are the entry's own.
TEST_F(SpoolTest, AMediumLeftOutIsMarkedInPlaceAndCarriesNoMedia) {
  {
    auto spool = open();
    const auto picture = spool->add({.id = "wamid.I1", .kind = "image", .sender = "15550001111", .mimetype = "image/jpeg",
                                     .media_id = "901", .sha256 = "abc", .caption = "the poster"});
    const auto pdf = spool->add({.id = "wamid.D1", .kind = "document", .sender = "15550001111", .mimetype = "application/pdf",
                                 .media_id = "902", .file_name = "scan.pdf", .has_media = true});
    ASSERT_TRUE(spool->add(text("wamid.T1")).ok());
    ASSERT_TRUE(picture.ok() && picture->carries_media() && pdf.ok());
    // The marked entry is what leave_out returns; picture is const and keeps its old state, so the
    // checks below use the result.
    const auto marked = spool->leave_out(*picture, "too-large", 5242881);
    ASSERT_TRUE(marked.ok()) << marked.status().message();
    EXPECT_FALSE(marked->carries_media());
    EXPECT_EQ(spool->media_of(*marked).code(), Code::NotFound);
    ASSERT_TRUE(spool->leave_out(*pdf, "too-large", std::nullopt).ok());
    EXPECT_EQ(spool->leave_out(SpoolEntry{.seq = 99}, "too-large", std::nullopt).code(), Code::NotFound)
        << "not in the spool";
  }
  // The whole object is compared, so a kept media_id or a size written for the unknown one would
  // fail. has_media stays true on a left-out document, which is why carries_media, and not that
  // flag, tells whether there are bytes.
  Json written = Json::parse(testing::read_bytes(dir() / "0000000000000002.json"));
  written.erase("received_at");
  EXPECT_EQ(written, Json::parse(R"({"seq": 2, "id": "wamid.D1", "kind": "document", "sender": "15550001111",
                                     "mimetype": "application/pdf", "file_name": "scan.pdf", "has_media": true,
                                     "left_out": "too-large"})"))
      << "its address no longer kept";
  auto spool = open();
  ASSERT_EQ(spool->ids(), (std::vector<std::string>{"wamid.I1", "wamid.D1", "wamid.T1"}));
  const SpoolEntry picture = *spool->first();
  EXPECT_EQ(picture.left_out, "too-large");
  EXPECT_EQ(picture.size, 5242881u);
  EXPECT_EQ(picture.caption, "the poster");
  EXPECT_FALSE(picture.carries_media());
  spool->remove(picture);
  const SpoolEntry pdf = *spool->first();
  EXPECT_EQ(pdf.size, std::nullopt);
  EXPECT_FALSE(pdf.carries_media());
  EXPECT_EQ(pdf.what(), "PDF");
}

TEST_F(SpoolTest, AFolderThatCannotBeUsedIsAStatus) {
  // A plain file at the path keeps the folder from being created, and open reports that in its
  // status instead of throwing.
  testing::write_bytes(dir(), "a file where the folder belongs");
  EXPECT_EQ(Spool::open(dir(), clock).code(), Code::IoError);
}

TEST(SeenMessages, RemembersAcrossARestartAndKeepsOnlyTheNewest) {
  constexpr std::size_t KEPT = 10;
  testing::TempDir dir;
  const fs::path file = dir.path() / "seen.log";
  {
    SeenMessages seen(file, KEPT);
    // Ids 0 to 24 go in and the newest ten stay, so 15 is the oldest still known and 14 the last
    // forgotten.
    for (std::size_t i = 0; i < 2 * KEPT + 5; ++i) ASSERT_TRUE(seen.add("wamid." + std::to_string(i)).ok());
    EXPECT_FALSE(seen.contains("wamid.14"));
    EXPECT_TRUE(seen.contains("wamid.15"));
    // The file keeps one id to a line, so an id with a line break would come back as two after a
    // restart.
    EXPECT_EQ(seen.add("two\nlines").code(), Code::InvalidInput);
  }
  EXPECT_EQ(testing::mode_of(file), 0600u);
  // Compacted along the way: the file holds fewer lines than were added.
  const std::string lines = testing::read_bytes(file);
  // Without compaction there would be 25 lines; up to 20 are allowed, so the file need not be
  // rewritten for each id added.
  EXPECT_LE(static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n')), 2 * KEPT);
  const SeenMessages reopened(file, KEPT);
  EXPECT_TRUE(reopened.contains("wamid.24"));
  EXPECT_TRUE(reopened.contains("wamid.15"));
  EXPECT_FALSE(reopened.contains("wamid.14"));
}

}  // namespace
}  // namespace kelvo::bridge::cloud
