/*
 * Exercises, without any socket, the two kinds of bookkeeping that decide who makes room under
 * load: a roster that picks the connection to give way, and a ledger that counts body bytes
 * against a total and picks the body to cut. Ages are passed in as offsets from one clock reading
 * and cuts are counted by a fake holder, so no test has to wait. Both classes keep state between
 * calls, so the order of calls within a test is part of what it checks. In the ledger table in
 * particular, each step starts from what the steps before it left behind.
 */
#include "kelvo/core/http/server_fairness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <utility>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::core::http {
namespace {

using namespace std::chrono_literals;
using Rank = Roster::Rank;
using Taken = BodyLedger::Taken;

// A request that only records being cut.
class FakeHolder : public BodyHolder {
 public:
  int cuts = 0;
  // It does not call back into the ledger, so the ledger itself must give up the bytes of a body
  // it cuts.
  void cut_soon() override { ++cuts; }
};

// The roster hands back a pointer to its Member base; the name added here lets a test say which
// one it was.
struct FakeMember : Roster::Member {
  std::string name;
};

// Standings as connections take them: a rank, and how many seconds ago.
struct Standing {
  std::string name;
  std::optional<Rank> rank;  // none: its request is with its handler
  // Larger is older: the value is subtracted from the test's one clock reading.
  int seconds_ago = 0;
};

// Which connection of a thread gives way to a newcomer at the cap, then
// (that one closed) to a second one.
TEST(Roster, ANewcomerTakesThePlaceOfTheClosingTheIdleTheOldestArrivingThenTheUnreadAnswer) {
  const auto now = Roster::Clock::now();
  const struct {
    const char* name;
    std::vector<Standing> open;
    std::string first, second;  // "" when none gives way
  } cases[] = {
      {"the one idle longest", {{"idle 5", Rank::Idle, 5}, {"idle 9", Rank::Idle, 9}, {"idle 1", Rank::Idle, 1}}, "idle 9", "idle 5"},
      {"an idle one before an older head",
       {{"head 9", Rank::Arriving, 9}, {"idle 1", Rank::Idle, 1}, {"head 3", Rank::Arriving, 3}}, "idle 1", "head 9"},
      {"one closing after its answer first",
       {{"idle 9", Rank::Idle, 9}, {"closing 1", Rank::Closing, 1}}, "closing 1", "idle 9"},
      {"heads and bodies by the age of their request",
       {{"body 4", Rank::Arriving, 4}, {"head 2", Rank::Arriving, 2}, {"body 7", Rank::Arriving, 7}}, "body 7", "body 4"},
      {"an unread answer only once nothing arrives",
       {{"answer 9", Rank::Answering, 9}, {"head 1", Rank::Arriving, 1}}, "head 1", "answer 9"},
      {"never one with its handler",
       {{"handled 9", std::nullopt, 9}, {"idle 1", Rank::Idle, 1}}, "idle 1", ""},
      {"every one with its handler", {{"handled 1", std::nullopt, 1}, {"handled 2", std::nullopt, 2}}, "", ""},
  };
  for (const auto& c : cases) {
    Roster roster;
    std::vector<std::unique_ptr<FakeMember>> members;
    std::vector<Standing> oldest_first = c.open;
    // Members take their standing oldest first, as they would over time, whatever order the row
    // lists them in. Rows may therefore be written in the order that makes their point.
    std::stable_sort(oldest_first.begin(), oldest_first.end(),
                     [](const Standing& a, const Standing& b) { return a.seconds_ago > b.seconds_ago; });
    for (const Standing& s : oldest_first) {
      // Each member lives on the heap because the roster refers to it by address, and the vector
      // moves its elements when it grows.
      members.push_back(std::make_unique<FakeMember>());
      members.back()->name = s.name;
      roster.stand(*members.back(), s.rank.value_or(Rank::Idle), now - std::chrono::seconds(s.seconds_ago));
      // A held member is out of the running. It stands as idle first, so the row also shows that
      // hold() takes away a standing that would otherwise give way early.
      if (!s.rank) roster.hold(*members.back());
    }
    std::vector<std::string> gave_way;
    // Two newcomers in a row: the first pick is held, which stands for its closing, so the second
    // pick must be the next in line.
    for (int newcomer = 0; newcomer < 2; ++newcomer) {
      auto* first = static_cast<FakeMember*>(roster.first());
      // Both views of the roster must agree: best() is NONE exactly when first() finds nobody.
      EXPECT_EQ(roster.best() == Roster::NONE, first == nullptr) << c.name;
      gave_way.push_back(first != nullptr ? first->name : "");
      if (first != nullptr) roster.hold(*first);  // closed
    }
    EXPECT_EQ(gave_way[0], c.first) << c.name;
    EXPECT_EQ(gave_way[1], c.second) << c.name;
  }
}

TEST(Roster, AConnectionKeepsItsPlaceWhileItsRequestArrivesAndBestComparesThreads) {
  const auto now = Roster::Clock::now();
  Roster roster, other;
  FakeMember early, late, elsewhere;
  roster.stand(early, Rank::Arriving, now - 9s);
  roster.stand(late, Rank::Arriving, now - 1s);
  // Standing again with the same rank keeps the earlier time. If the new time counted, early would
  // be younger than late, which is 1 s old, and the next check would pick late.
  roster.stand(early, Rank::Arriving, now);  // its head is read, its body arrives: the same request
  EXPECT_EQ(roster.first(), &early);
  // A new rank does move it: an unread answer comes after any arriving request, so late is now
  // first.
  roster.stand(early, Rank::Answering, now);
  EXPECT_EQ(roster.first(), &late);
  roster.stand(early, Rank::Idle, now);
  EXPECT_EQ(roster.first(), &early) << "idle after its answer: first to give way";

  FakeMember opened_before;  // accepted before `late`, but started after it
  roster.stand(opened_before, Rank::Arriving, now - 2s);
  // Taking late out leaves the idle early ahead of opened_before, since rank counts before age.
  roster.hold(late);
  EXPECT_EQ(roster.first(), &early);
  roster.hold(early);
  EXPECT_EQ(roster.first(), &opened_before);
  // Having been held, late stands anew with an age of 1 s, behind the 2 s of opened_before.
  roster.stand(late, Rank::Arriving, now - 1s);
  EXPECT_EQ(roster.first(), &opened_before) << "in order of age";
  roster.hold(late);
  roster.stand(early, Rank::Idle, now);

  other.stand(elsewhere, Rank::Arriving, now - 30s);
  // The smaller value gives way sooner. Rank outweighs age here: idle since just now comes before
  // arriving for 30 s.
  EXPECT_LT(roster.best(), other.best()) << "an idle one anywhere before an older arriving one";
  roster.hold(early);
  // Now both rosters offer an arriving request, so age decides: 2 s here against 30 s in the
  // other.
  EXPECT_GT(roster.best(), other.best()) << "then the oldest arriving one of either thread";
  roster.hold(opened_before);
  other.hold(elsewhere);
  EXPECT_EQ(other.best(), Roster::NONE);
}

// One ledger of 1,500 bytes through a sequence of arrivals: what each is
// told, and who was cut on the way.
TEST(BodyLedger, BytesAreCountedAsTheyArriveAndTheLargestUnfinishedBodyMakesRoom) {
  // In the next test, 1,000 bytes for 4 connections make 125 the limit for small, half of an even
  // share. By that measure 1,500 bytes for 2,048 connections come to less than one byte.
  BodyLedger ledger(1500, 2048);  // every body may be cut: none is small
  FakeHolder a, b, c, d, e;
  // In the order of their names, not of their addresses.
  const std::vector<std::pair<const FakeHolder*, std::string>> names = {{&a, "a"}, {&b, "b"}, {&c, "c"}, {&d, "d"}, {&e, "e"}};
  // Lists every holder cut up to now, each once, so the expected strings can only grow from step
  // to step.
  const auto cut_so_far = [&] {
    std::string cut;
    for (const auto& [holder, name] : names) cut += holder->cuts == 0 ? "" : name;
    return cut;
  };
  // The sums behind the steps: a holds 900, so b's 900 would make 1,800, and b is not smaller than
  // a. With c's 700 the sum is 1,600 and a, being larger, is cut. Then d's 800 beside c's 700
  // fills the 1,500 to the byte. For e's 100, c is finished and stays, so d goes. Another 750 for
  // e would make 1,550 with no other unfinished body left to cut.
  const struct {
    const char* step;
    std::function<std::string()> act;
    std::string told;
    std::string cut;  // every connection cut so far
  } steps[] = {
      {"a's first bytes", [&] { return ledger.take(a, 600) == Taken::Yes ? "yes" : "no"; }, "yes", ""},
      {"a's next bytes", [&] { return ledger.take(a, 300) == Taken::Yes ? "yes" : "no"; }, "yes", ""},
      {"b as large as a: b is refused", [&] { return ledger.take(b, 900) == Taken::Refused ? "refused" : "?"; }, "refused", ""},
      {"c smaller: a is cut", [&] { return ledger.take(c, 700) == Taken::Yes ? "yes" : "no"; }, "yes", "a"},
      {"a's later bytes", [&] { return ledger.take(a, 10) == Taken::Cut ? "cut" : "?"; }, "cut", "a"},
      {"a's body whole", [&] { return ledger.finish(a) ? "handled" : "cut"; }, "cut", "a"},
      {"c whole", [&] { return ledger.finish(c) ? "handled" : "cut"; }, "handled", "a"},
      {"d beside c", [&] { return ledger.take(d, 800) == Taken::Yes ? "yes" : "no"; }, "yes", "a"},
      {"e, with only d arriving and larger: d is cut", [&] { return ledger.take(e, 100) == Taken::Yes ? "yes" : "no"; },
       "yes", "ad"},
      {"e beside the whole c, over the total: refused", [&] { return ledger.take(e, 750) == Taken::Refused ? "refused" : "?"; },
       "refused", "ad"},
      {"c answered: its room is free", [&] {
         ledger.release(c);
         // All 1,500 fit, so the refusal in the step before also gave back the 100 bytes e had
         // held.
         return ledger.take(e, 1500) == Taken::Yes ? "yes" : "no";
       },
       "yes", "ad"},
      {"a body beyond the whole total", [&] {
         ledger.release(e);
         // Nothing is held at this point, yet 1,501 is over the total on its own.
         return ledger.take(b, 1501) == Taken::Refused ? "refused" : "?";
       },
       "refused", "ad"},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(s.act(), s.told) << s.step;
    EXPECT_EQ(cut_so_far(), s.cut) << s.step;
  }
  // A refusal is not a cut: b was refused twice, and finish() still returns true.
  EXPECT_TRUE(ledger.finish(b)) << "an empty body holds nothing and was never cut";
}

// With a limit of 1,000 for 4 connections, bodies of up to 125 bytes are
// small: counted like any other, never cut.
TEST(BodyLedger, SmallBodiesAreNeverCut) {
  BodyLedger ledger(1000, 4);
  FakeHolder small, large, newcomer, beyond;
  EXPECT_EQ(ledger.take(small, 120), Taken::Yes);
  EXPECT_EQ(ledger.take(large, 800), Taken::Yes);
  // 120 and 800 are held, and 100 more would make 1,020. The 800 is the one body above 125, so it
  // goes and 220 remain.
  EXPECT_EQ(ledger.take(newcomer, 100), Taken::Yes) << "the large one made room";
  EXPECT_EQ(large.cuts, 1);
  EXPECT_EQ(ledger.take(beyond, 781), Taken::Refused) << "220 held by small ones, which stay";
  EXPECT_EQ(small.cuts + newcomer.cuts, 0);
  // 220 and 780 make 1,000: the total may be reached, not passed. With 781 it would be 1,001.
  EXPECT_EQ(ledger.take(beyond, 780), Taken::Yes) << "and 780 fit beside them";
  EXPECT_TRUE(ledger.finish(small));
  ledger.release(small);
  ledger.release(newcomer);
  // Being cut outlasts the shortage: 780 bytes are held now and one more would fit, but large is
  // still told that it was cut, and finish() says so too.
  EXPECT_EQ(ledger.take(large, 1), Taken::Cut);
  EXPECT_FALSE(ledger.finish(large));
}

}  // namespace
}  // namespace kelvo::core::http
