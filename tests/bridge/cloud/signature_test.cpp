// Meta's webhook signature and the verify token's comparison.
#include "kelvo/bridge/cloud/signature.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "kelvo/core/text/hex.h"

namespace kelvo::bridge::cloud {
namespace {

// RFC 4231, test case 2.
constexpr const char* KEY = "Jefe";
constexpr const char* DATA = "what do ya want for nothing?";
// The prefix takes 7 characters and the digest 64, so the whole value has 71; the cuts and offsets
// further down count on that.
constexpr const char* EXPECTED = "sha256=5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";

TEST(WebhookSignature, IsTheHmacSha256OfTheRawBodyInHex) { EXPECT_EQ(signature_for(KEY, DATA), EXPECTED); }

TEST(WebhookSignature, OnlyTheExactHmacOfTheseBytesWithThisSecretMatches) {
  std::string upper = EXPECTED;
  // Starting at offset 7 leaves the prefix in lower case, so only the case of the digits varies.
  // The lambda takes an unsigned char because toupper is undefined for negative values other than
  // EOF.
  std::transform(upper.begin() + 7, upper.end(), upper.begin() + 7, [](unsigned char c) { return std::toupper(c); });
  std::string flipped = EXPECTED;
  flipped.back() = flipped.back() == '3' ? '4' : '3';
  const std::string body = DATA;
  struct Case {
    const char* what;
    std::string secret;
    std::string body;
    std::string header;
    bool matches;
  };
  // Cutting to 70 characters leaves 63 digits, one short. The last header is computed with the
  // same empty secret, so a plain comparison would match: the refusal has to come from the secret
  // being empty, which keeps a bridge with no secret set from accepting posts anyone could sign.
  const Case cases[] = {
      {"the signature", KEY, body, EXPECTED, true},
      {"upper-case hex", KEY, body, upper, true},
      {"no header", KEY, body, "", false},
      {"no prefix", KEY, body, std::string(EXPECTED).substr(7), false},
      {"another algorithm's prefix", KEY, body, "sha1=" + std::string(EXPECTED).substr(7), false},
      {"one digit changed", KEY, body, flipped, false},
      {"cut short", KEY, body, std::string(EXPECTED).substr(0, 70), false},
      {"one digit more", KEY, body, std::string(EXPECTED) + "0", false},
      {"not hex", KEY, body, "sha256=" + std::string(64, 'g'), false},
      {"the body altered after signing", KEY, body + " ", EXPECTED, false},
      {"another secret", "jefe", body, EXPECTED, false},
      {"no secret configured", "", body, signature_for("", body), false},
  };
  for (const auto& c : cases) EXPECT_EQ(signature_matches(c.secret, c.body, c.header), c.matches) << c.what;
}

TEST(WebhookSignature, TokensCompareWhole) {
  EXPECT_TRUE(same_token("verify-me", "verify-me"));
  EXPECT_FALSE(same_token("verify-m", "verify-me"));
  EXPECT_FALSE(same_token("verify-me!", "verify-me"));
  EXPECT_FALSE(same_token("", ""));  // none configured: nothing matches
}

// The argument counts bytes, each two digits, so 24 gives 48. The set drops repeats, so 20 entries
// at the end mean 20 different tokens.
TEST(WebhookSignature, RandomTokensAreHexOfTheAskedLengthAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string token = core::text::random_hex(24);
    ASSERT_EQ(token.size(), 48u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 20u);
}

}  // namespace
}  // namespace kelvo::bridge::cloud
