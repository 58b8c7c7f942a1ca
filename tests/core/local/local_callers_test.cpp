// The checks of a caller of a route that trusts the local machine, one table
// of request heads with the exact answer each gets and what is logged.
#include "kelvo/core/local/local_callers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace kelvo::core::local {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// 64 characters, 16 four times over, so the rows below can cut it to 63 or extend it to 65 and
// miss by exactly one.
const std::string TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string FORBIDDEN = R"(403 {"detail":"Forbidden"})";
const std::string UNAUTHORIZED = R"(401 {"detail":"Unauthorized"})";
const std::string PASSES = "passes";

// Builds a request that differs from a plain loopback TCP call only in what a row passes in. No
// field is added by itself, so a row without a Host or Authorization really lacks it.
http::RequestHead head(std::vector<http::Field> fields, std::string peer = "127.0.0.1",
                       http::Transport transport = http::Transport::Tcp) {
  http::RequestHead request;
  request.method = "POST";
  request.path = "/whatsapp/incoming/text";
  request.target = request.path;
  request.transport = transport;
  request.peer = std::move(peer);
  request.fields = std::move(fields);
  return request;
}

// Folds status and body into one string to compare with the constants above. An empty optional
// means the caller was let through, and it becomes PASSES.
std::string outcome(const std::optional<http::ServerAnswer>& answer) {
  return answer ? std::to_string(answer->status) + " " + answer->body : PASSES;
}

TEST(PeerCheck, OnlyTheThreeLoopbackStrings) {
  for (const char* host : {"127.0.0.1", "localhost", "::1"}) EXPECT_TRUE(is_loopback_peer(host)) << host;
  for (const char* host : {"::ffff:127.0.0.1", "127.0.0.2", "10.0.0.5", "", "LOCALHOST", "127.0.0.1 "}) {
    EXPECT_FALSE(is_loopback_peer(host)) << host;
  }
}

// Most rows change one thing in the request of the first row and keep its valid token, so a 403
// there comes from the changed part and not from the token. The 401 rows do the reverse: host and
// peer are good and only the Authorization differs. The last row has no peer and no fields at all
// and passes by its transport alone.
TEST(LocalCallers, EachHostileShapeGetsItsAnswerAndAWarningWithoutTheToken) {
  const http::Field host{"Host", "127.0.0.1:8000"};
  const http::Field bearer{"Authorization", "Bearer " + TOKEN};
  // The logged column is a part of the expected warning. It is empty for callers that pass, and
  // also for the two refused for their peer address, which are turned away without a record.
  const struct {
    const char* what;
    http::RequestHead head;
    std::string answer;
    std::string logged;  // "" for nothing
  } cases[] = {
      {"the bridge as it calls", head({host, bearer}), PASSES, ""},
      {"localhost in capitals, no port", head({{"host", "LocalHost"}, bearer}), PASSES, ""},
      {"IPv6 loopback", head({{"Host", "[::1]:8000"}, bearer}, "::1"), PASSES, ""},
      {"SERVER_HOST by name", head({{"Host", "kelvo.lan:8000"}, bearer}), PASSES, ""},
      {"a peer that is not loopback", head({host, bearer}, "10.0.0.5"), FORBIDDEN, ""},
      {"IPv4 mapped into IPv6", head({host, bearer}, "::ffff:127.0.0.1"), FORBIDDEN, ""},
      {"another name (DNS rebinding)", head({{"Host", "rebind.attacker.example:8000"}, bearer}), FORBIDDEN,
       R"(Host "rebind.attacker.example:8000": that is not this machine's name)"},
      {"a name that starts like localhost", head({{"Host", "localhost.evil.example"}, bearer}), FORBIDDEN,
       R"(Host "localhost.evil.example")"},
      {"an empty name", head({{"Host", ":8000"}, bearer}), FORBIDDEN, R"(Host ":8000")"},
      {"an empty Host", head({{"Host", ""}, bearer}), FORBIDDEN, R"(Host "")"},
      {"no Host", head({bearer}), FORBIDDEN, "with no Host field"},
      {"two Host fields", head({host, {"Host", "127.0.0.1"}, bearer}), FORBIDDEN, "with 2 Host fields"},
      {"a port that is no number", head({{"Host", "127.0.0.1:80a"}, bearer}), FORBIDDEN, R"(Host "127.0.0.1:80a")"},
      {"a port of six digits", head({{"Host", "127.0.0.1:800000"}, bearer}), FORBIDDEN, R"(Host "127.0.0.1:800000")"},
      {"a colon and no port", head({{"Host", "localhost:"}, bearer}), FORBIDDEN, R"(Host "localhost:")"},
      {"a trailing dot", head({{"Host", "localhost."}, bearer}), FORBIDDEN, R"(Host "localhost.")"},
      {"userinfo", head({{"Host", "127.0.0.1@evil.example"}, bearer}), FORBIDDEN, R"(Host "127.0.0.1@evil.example")"},
      {"IPv6 without brackets", head({{"Host", "::1"}, bearer}), FORBIDDEN, R"(Host "::1")"},
      {"an Origin", head({host, {"Origin", "https://evil.example"}, bearer}), FORBIDDEN,
       R"(with Origin "https://evil.example": it came from a web page)"},
      {"Origin null", head({host, {"Origin", "null"}, bearer}), FORBIDDEN, R"(Origin "null")"},
      {"an empty Origin", head({host, {"origin", ""}, bearer}), FORBIDDEN, R"(Origin "")"},
      {"cross-site", head({host, {"Sec-Fetch-Site", "cross-site"}, bearer}), FORBIDDEN,
       R"(Sec-Fetch-Site "cross-site": it came from a web page)"},
      {"same-site", head({host, {"Sec-Fetch-Site", "same-site"}, bearer}), FORBIDDEN, R"(Sec-Fetch-Site "same-site")"},
      {"same-origin", head({host, {"Sec-Fetch-Site", "same-origin"}, bearer}), FORBIDDEN,
       R"(Sec-Fetch-Site "same-origin")"},
      {"typed into the address bar", head({host, {"Sec-Fetch-Site", "none"}, bearer}), PASSES, ""},
      {"no token", head({host}), UNAUTHORIZED, "without the local token"},
      {"a wrong token", head({host, {"Authorization", "Bearer " + std::string(64, 'f')}}), UNAUTHORIZED,
       "with a wrong local token"},
      {"a short token", head({host, {"Authorization", "Bearer " + TOKEN.substr(0, 63)}}), UNAUTHORIZED,
       "with a wrong local token"},
      {"a longer token", head({host, {"Authorization", "Bearer " + TOKEN + "0"}}), UNAUTHORIZED,
       "with a wrong local token"},
      {"another scheme", head({host, {"Authorization", "Basic " + TOKEN}}), UNAUTHORIZED, "with a wrong local token"},
      {"the scheme in small letters", head({host, {"Authorization", "bearer " + TOKEN}}), PASSES, ""},
      {"the token twice", head({host, bearer, bearer}), UNAUTHORIZED, "with a wrong local token"},
      {"over the home's socket, nothing asked", head({}, "", http::Transport::Local), PASSES, ""},
  };
  // The name kelvo.lan is what lets the SERVER_HOST row pass. The loopback names pass without
  // being listed here.
  const LocalTrust trust{"kelvo.lan", TOKEN};
  for (const auto& c : cases) {
    const testing::LogCapture log;
    // Made anew for each row, so the one warning a row expects does not depend on how many the
    // rows before it have logged.
    Throttles throttles;
    const auto answer = check_local_caller(c.head, trust, throttles);
    EXPECT_EQ(outcome(answer), c.answer) << c.what;
    // Only the 401 names the scheme to use, and it carries no other field. The at(0) throws on an
    // empty list, which fails the test instead of reading past the end.
    if (answer && answer->status == 401) {
      EXPECT_EQ(answer->fields.size(), 1u) << c.what;
      EXPECT_EQ(answer->fields.at(0).name + ": " + answer->fields.at(0).value, "WWW-Authenticate: Bearer") << c.what;
    }
    const auto warnings = log.messages(logging::Level::Warning);
    // Nothing may be logged at any level here, so all records are looked at and not just the
    // warnings.
    if (c.logged.empty()) {
      EXPECT_TRUE(log.records().empty()) << c.what;
      continue;
    }
    // An ASSERT, because the checks after it index warnings[0].
    ASSERT_EQ(warnings.size(), 1u) << c.what;
    EXPECT_THAT(warnings[0], HasSubstr(R"(Refused a request for /whatsapp/incoming/text )")) << c.what;
    EXPECT_THAT(warnings[0], HasSubstr(c.logged)) << c.what;
    // Sixteen characters are enough to catch a partly printed token. The short, long and doubled
    // tokens begin with the same sixteen, so a warning that quotes what the caller sent fails as
    // well.
    EXPECT_THAT(warnings[0], Not(HasSubstr(TOKEN.substr(0, 16)))) << c.what;
    // The same for the wrong token of 64 f's: a rejected value may be a mistyped real one, so it
    // must not be quoted either.
    EXPECT_THAT(warnings[0], Not(HasSubstr(std::string(16, 'f')))) << c.what;
  }
}

// With no token to compare, a request without Authorization passes, but a foreign Host or an
// Origin still gets its 403.
TEST(LocalCallers, WithoutATokenTheOtherChecksStay) {
  const testing::LogCapture log;
  Throttles throttles;
  const LocalTrust trust{"127.0.0.1", std::nullopt};
  // The port 45051 appears nowhere in the trust, and the request passes: a port has to be well
  // formed, not a certain one.
  EXPECT_EQ(outcome(check_local_caller(head({{"Host", "127.0.0.1:45051"}}), trust, throttles)), PASSES);
  EXPECT_EQ(outcome(check_local_caller(head({{"Host", "evil.example"}}), trust, throttles)), FORBIDDEN);
  // The Host is good here, so the refusal can only come from the Origin.
  EXPECT_EQ(outcome(check_local_caller(head({{"Host", "localhost"}, {"Origin", "null"}}), trust, throttles)), FORBIDDEN);
}

// SERVER_HOST is written without brackets while a Host field needs them around an IPv6 address. So
// [fd00::5]:8000 matches fd00::5, in either case of letters, and the bare fd00::5 does not. The
// loopback names stay allowed beside it.
TEST(LocalCallers, HostNamesAgainstAnIpv6ServerHost) {
  for (const char* allowed : {"[::1]:8000", "[fd00::5]:8000", "[FD00::5]", "127.0.0.1", "localhost:1"}) {
    EXPECT_TRUE(allowed_host(allowed, "fd00::5")) << allowed;
  }
  // After the closing bracket only a port may follow, so [fd00::5]x is refused although the
  // address in it is right.
  for (const char* refused : {"fd00::5", "[fd00::5", "[fd00::5]x", "[fd00::6]:8000", "[]:8000", ""}) {
    EXPECT_FALSE(allowed_host(refused, "fd00::5")) << refused;
  }
  // The name before the colon is empty and so is SERVER_HOST; a plain comparison would find them
  // equal and let the request in.
  EXPECT_FALSE(allowed_host(":8000", "")) << "an empty SERVER_HOST allows no empty name";
}

// With auto, either flag alone is enough to require the token, and only the row with both false
// does without. The other two settings ignore the flags: required holds with both false, off holds
// with both true.
TEST(LocalAuth, RequiredBySettingModeAndSide) {
  const struct {
    std::string_view setting;
    bool own_bridge;
    bool bridge_side;
    bool required;
  } cases[] = {
      {LOCAL_AUTH_AUTO, false, false, false},   {LOCAL_AUTH_AUTO, true, false, true},
      {LOCAL_AUTH_AUTO, true, true, true},      {LOCAL_AUTH_AUTO, false, true, true},
      {LOCAL_AUTH_REQUIRED, false, false, true}, {LOCAL_AUTH_OFF, true, true, false},
  };
  for (const auto& c : cases) {
    // Streams the setting and both flags, since the rows have no name to tell a failing one by.
    EXPECT_EQ(local_auth_required(c.setting, c.own_bridge, c.bridge_side), c.required)
        << c.setting << " " << c.own_bridge << " " << c.bridge_side;
  }
}

}  // namespace
}  // namespace kelvo::core::local
