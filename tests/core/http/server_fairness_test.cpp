#include "kelvo/core/http/server_fairness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::core::http {
namespace {

using namespace std::chrono_literals;
using Rank = Cuttable::Rank;
using Taken = BodyLedger::Taken;

// A connection that only records being cut, and the standing it was chosen at.
class FakeConnection : public Cuttable {
 public:
  std::vector<std::uint64_t> cuts;

 private:
  void give_way_soon(std::uint64_t seen) override { cuts.push_back(seen); }
};

// Standings as connections publish them: a rank, and how many seconds ago.
struct Standing {
  std::string name;
  std::optional<Rank> rank;  // none: its request is with its handler
  int seconds_ago = 0;
};

// Which connection gives way to a newcomer at the cap, then to a second one.
TEST(ConnectionRoster, ANewcomerTakesThePlaceOfTheClosingTheIdleTheSlowestArrivingThenTheUnreadAnswer) {
  const auto now = Cuttable::Clock::now();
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
    ConnectionRoster roster;
    std::map<std::string, std::unique_ptr<FakeConnection>> connections;
    for (const Standing& s : c.open) {
      auto& connection = connections[s.name] = std::make_unique<FakeConnection>();
      if (s.rank) {
        connection->stand(*s.rank, now - std::chrono::seconds(s.seconds_ago));
      } else {
        connection->stand_held();
      }
      roster.join(*connection);
    }
    std::vector<std::string> gave_way;
    for (int newcomer = 0; newcomer < 2; ++newcomer) {
      const bool made_room = roster.make_room();
      std::string cut;
      for (const auto& [name, connection] : connections) {
        if (connection->cuts.size() == 1 && std::find(gave_way.begin(), gave_way.end(), name) == gave_way.end()) cut = name;
        EXPECT_LE(connection->cuts.size(), 1u) << c.name << ": cut once";
      }
      EXPECT_EQ(made_room, !cut.empty()) << c.name;
      gave_way.push_back(cut);
    }
    EXPECT_EQ(gave_way[0], c.first) << c.name;
    EXPECT_EQ(gave_way[1], c.second) << c.name;
    for (const auto& [name, connection] : connections) {
      if (!connection->cuts.empty()) {
        EXPECT_EQ(connection->cuts[0], connection->standing()) << c.name << ": told the standing it was chosen at";
      }
      roster.leave(*connection);
    }
  }
}

TEST(ConnectionRoster, AConnectionThatLeftIsNoLongerChosen) {
  ConnectionRoster roster;
  FakeConnection gone, kept;
  gone.stand(Rank::Idle, Cuttable::Clock::now() - 9s);
  kept.stand(Rank::Idle, Cuttable::Clock::now());
  roster.join(gone);
  roster.join(kept);
  roster.leave(gone);
  EXPECT_TRUE(roster.make_room());
  EXPECT_TRUE(gone.cuts.empty());
  EXPECT_EQ(kept.cuts.size(), 1u);
  roster.leave(kept);
}

// One ledger of 1,500 bytes through a sequence of arrivals: what each is
// told, and who was cut on the way.
TEST(BodyLedger, BytesAreCountedAsTheyArriveAndTheLargestUnfinishedBodyMakesRoom) {
  BodyLedger ledger(1500);
  FakeConnection a, b, c, d, e;
  const std::map<const FakeConnection*, std::string> names = {{&a, "a"}, {&b, "b"}, {&c, "c"}, {&d, "d"}, {&e, "e"}};
  const auto cut_so_far = [&] {
    std::string cut;
    for (const auto& [connection, name] : names) cut += connection->cuts.empty() ? "" : name;
    return cut;
  };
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
         return ledger.take(e, 1500) == Taken::Yes ? "yes" : "no";
       },
       "yes", "ad"},
      {"a body beyond the whole total", [&] {
         ledger.release(e);
         return ledger.take(b, 1501) == Taken::Refused ? "refused" : "?";
       },
       "refused", "ad"},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(s.act(), s.told) << s.step;
    EXPECT_EQ(cut_so_far(), s.cut) << s.step;
  }
  EXPECT_TRUE(ledger.finish(b)) << "an empty body holds nothing and was never cut";
}

}  // namespace
}  // namespace kelvo::core::http
