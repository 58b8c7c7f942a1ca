// The doctor's findings on the channel's health, over one table of what the
// figures, the bridge's own word and QUIET_WARNING_DAYS say.
#include <gtest/gtest.h>

#include "kelvo/doctor/checks.h"

namespace kelvo::doctor {
namespace {

using namespace std::chrono_literals;
using bridge::BridgeMode;
using health::HealthFigures;

// Checks the exact verdict and wording of two findings, one on deliveries and one on incoming
// messages, against a table of cases. Each row gives recorded figures, a bridge report, a bridge
// mode and a quiet limit, along with the findings they must produce. The parameterized test passes
// a row to check_deliveries and check_incoming at a fixed moment in UTC, so the dates and ages in
// the expected text never depend on the clock. Texts are compared whole, so a change to the
// wording must be made here too.
constexpr auto DAY = 24h;
// The expected dates are worked out by hand from this moment, 2026-04-18 09:30:00: NOW - 8 * DAY
// must print as 2026-04-10 09:30:00. Moving it means rewriting the dates in the rows.
const health::TimePoint NOW = health::TimePoint(date::sys_days(date::year{2026} / 4 / 18)) + 9h + 30min;

// Ends the deliveries text in the rows that expect a deliveries warning. Like the other shared
// texts, it must stand above ROWS, which copies it during initialization in order of definition.
const std::string TRY_IT = "Is the bridge running and connected? Check `kelvo bridge status`, and the bridge's lines "
                           "in the service's log";
// Expected when an incoming warning is given in LinkedDevice mode; the CloudApi row expects
// CLOUD_ADVICE instead.
const std::string LINKED_ADVICE =
    "Is the phone of the linked number offline, or was this linked device logged out (on that phone: WhatsApp > "
    "Linked devices)? Send a message from your phone to try it, and check `kelvo bridge status`; after a logout, link "
    "again with `kelvo bridge link`";
const std::string CLOUD_ADVICE =
    "Does Meta's webhook still reach this machine (your HTTPS proxy or tunnel running, the app still subscribed to "
    "\"messages\")? Send a message from your phone to try it, and check `kelvo bridge status` and the service's log "
    "for \"Refused\" lines";

// Passing nullopt gives a bridge that says it is connected but not since when. With no message
// recorded either, there is no start to measure the quiet from, and the row expects Ok.
bridge::BridgeReport connected_since(std::optional<health::TimePoint> since) {
  return {4242, "connected", since, "run"};
}

struct Row {
  const char* name;
  // Nullopt and an empty HealthFigures{} are different cases: the first reads "nothing recorded
  // yet", the second "none failed in the last 24 h; no reply is recorded as delivered yet".
  std::optional<HealthFigures> figures;
  std::optional<bridge::BridgeReport> bridge;
  BridgeMode mode;
  // The age must exceed this many days to warn: with 7, a message 7 days old is still Ok and one 8
  // days old is a Warning. Zero turns the warning off, even after 80 days.
  int quiet_days;
  Verdict deliveries;
  std::string deliveries_words;
  Verdict incoming;
  std::string incoming_words;
};

// In the figures, the first time is the owner's last message and the second the last delivered
// reply; then come the tries not taken and the messages given up. Ages are cut, not rounded: a
// reply at NOW - 2h + 5s is 1 h 59 min 55 s old and prints as "1 h 59 min ago". With no message at
// all, the quiet is counted from the bridge's connection, so 2 days and 1 second exceeds a limit
// of 1 day.
const Row ROWS[] = {
    {"nothing recorded yet", std::nullopt, std::nullopt, BridgeMode::None, 7, Verdict::Ok,
     "nothing recorded yet; kelvo serve records it once it runs", Verdict::Ok,
     "no message from the owner is recorded yet"},
    {"all is well", HealthFigures{NOW - 2h, NOW - 2h + 5s, 0, 0, 0}, connected_since(NOW - 30 * DAY),
     BridgeMode::LinkedDevice, 7, Verdict::Ok,
     "none failed in the last 24 h; the last reply was delivered 2026-04-18 07:30:05 (1 h 59 min ago)", Verdict::Ok,
     "the last message from the owner arrived 2026-04-18 07:30:00 (2 h 0 min ago)"},
    {"tries the bridge did not take", HealthFigures{NOW - 1h, NOW - 3h, 2, 0, 0}, std::nullopt, BridgeMode::LinkedDevice,
     7, Verdict::Warning,
     "2 tries the bridge did not take in the last 24 h (the last reply was delivered 2026-04-18 06:30:00 (3 h 0 min "
     "ago)); what the bridge did not take waits in the outbox and is tried again. " +
         TRY_IT,
     Verdict::Ok, "the last message from the owner arrived 2026-04-18 08:30:00 (1 h 0 min ago)"},
    {"a message given up and none delivered", HealthFigures{std::nullopt, std::nullopt, 5, 1, 0}, std::nullopt,
     BridgeMode::None, 7, Verdict::Warning,
     "5 tries the bridge did not take, 1 message given up in the last 24 h (no reply is recorded as delivered yet); "
     "what was given up never reached the owner (they are told once a message gets through). " +
         TRY_IT,
     Verdict::Ok, "no message from the owner is recorded yet"},
    {"quiet for 8 days, the linked device connected for 10", HealthFigures{NOW - 8 * DAY, NOW - 8 * DAY, 0, 0, 0},
     connected_since(NOW - 10 * DAY), BridgeMode::LinkedDevice, 7, Verdict::Ok,
     "none failed in the last 24 h; the last reply was delivered 2026-04-10 09:30:00 (8 d 0 h ago)", Verdict::Warning,
     "nothing arrived from the owner since 2026-04-10 09:30:00 (8 d 0 h ago), longer than QUIET_WARNING_DAYS (7 "
     "days), while the bridge says it is connected (since 2026-04-08 09:30:00). " +
         LINKED_ADVICE},
    {"quiet for 8 days on the Cloud API", HealthFigures{NOW - 8 * DAY, std::nullopt, 0, 0, 0},
     bridge::BridgeReport{4242, "running", NOW - 9 * DAY, ""}, BridgeMode::CloudApi, 7, Verdict::Ok,
     "none failed in the last 24 h; no reply is recorded as delivered yet", Verdict::Warning,
     "nothing arrived from the owner since 2026-04-10 09:30:00 (8 d 0 h ago), longer than QUIET_WARNING_DAYS (7 "
     "days), while the bridge says it is connected (since 2026-04-09 09:30:00). " +
         CLOUD_ADVICE},
    {"never a message in the 2 days since the bridge connected", HealthFigures{}, connected_since(NOW - 2 * DAY - 1s),
     BridgeMode::LinkedDevice, 1, Verdict::Ok, "none failed in the last 24 h; no reply is recorded as delivered yet",
     Verdict::Warning,
     "no message from the owner arrived since the bridge connected, 2026-04-16 09:29:59 (2 d 0 h ago): longer than "
     "QUIET_WARNING_DAYS (1 day). " +
         LINKED_ADVICE},
    {"quiet for exactly QUIET_WARNING_DAYS", HealthFigures{NOW - 7 * DAY, std::nullopt, 0, 0, 0},
     connected_since(NOW - 10 * DAY), BridgeMode::LinkedDevice, 7, Verdict::Ok,
     "none failed in the last 24 h; no reply is recorded as delivered yet", Verdict::Ok,
     "the last message from the owner arrived 2026-04-11 09:30:00 (7 d 0 h ago)"},
    {"quiet, with the warning off", HealthFigures{NOW - 80 * DAY, std::nullopt, 0, 0, 0},
     connected_since(NOW - 90 * DAY), BridgeMode::LinkedDevice, 0, Verdict::Ok,
     "none failed in the last 24 h; no reply is recorded as delivered yet", Verdict::Ok,
     "the last message from the owner arrived 2026-01-28 09:30:00 (80 d 0 h ago)"},
    {"quiet, with no bridge connected", HealthFigures{NOW - 8 * DAY, std::nullopt, 0, 0, 0}, std::nullopt,
     BridgeMode::LinkedDevice, 7, Verdict::Ok, "none failed in the last 24 h; no reply is recorded as delivered yet",
     Verdict::Ok, "the last message from the owner arrived 2026-04-10 09:30:00 (8 d 0 h ago)"},
    {"never a message, a bridge that does not say since when", std::nullopt, connected_since(std::nullopt),
     BridgeMode::LinkedDevice, 7, Verdict::Ok, "nothing recorded yet; kelvo serve records it once it runs", Verdict::Ok,
     "no message from the owner is recorded yet"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Row.
// Without it a failure would print the row as raw bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class HealthFindings : public ::testing::TestWithParam<Row> {};

TEST_P(HealthFindings, SayWhatTheFiguresAndTheBridgeSay) {
  const Row& row = GetParam();
  const date::time_zone* utc = date::locate_zone("UTC");
  // Both sources must give the same findings, since the expected words do not depend on where the
  // figures were read.
  for (const health::Source source : {health::Source::Service, health::Source::Database}) {
    const health::HomeHealth health{row.figures, source};
    const Finding deliveries = check_deliveries(health, NOW, utc);
    EXPECT_EQ(deliveries.subject, "deliveries");
    EXPECT_EQ(deliveries.verdict, row.deliveries);
    EXPECT_EQ(deliveries.words, row.deliveries_words);
    const Finding incoming = check_incoming(health, row.bridge, row.mode, row.quiet_days, NOW, utc);
    EXPECT_EQ(incoming.subject, "incoming messages");
    EXPECT_EQ(incoming.verdict, row.incoming);
    EXPECT_EQ(incoming.words, row.incoming_words);
  }
}

// GoogleTest accepts only letters, digits and underscores in these names, and they must be unique.
// "all is well" becomes "all_is_well", so two rows may not differ in punctuation alone.
INSTANTIATE_TEST_SUITE_P(Rows, HealthFindings, ::testing::ValuesIn(ROWS), [](const auto& row) {
  std::string name;
  // The cast matters because isalnum is undefined for a negative char.
  for (const char c : std::string(row.param.name)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
});

}  // namespace
}  // namespace kelvo::doctor
