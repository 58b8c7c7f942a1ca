#include "kelvo/core/text/secrets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo::core::text {
namespace {

TEST(MaskSecret, NeverMoreThanTheMarkerAndTheLastFour) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "(not set)"},
      {"gsk_abcdefghijklmnop1234", "gsk_…1234"},
      {"tvly-secret-key-9999", "tvly-…9999"},
      {"sk-0123456789abcdef", "sk-…cdef"},
      {"0123456789abcdef", "…cdef"},                   // no marker: only the end
      {"abcdefgh_0123456789", "…6789"},                // too many letters for a marker
      {"gsk_12345678", "gsk_…"},                       // 12 characters: no end shown
      {"gsk_1234567", "…"},                            // the marker would leave too little
      {"abc-", "…"},
      {"short", "…"},
      {"gsk_ééééééééééééé\u00fc\u00fc\u00fc\u00fc", "gsk_…\u00fc\u00fc\u00fc\u00fc"},  // characters, not bytes
  };
  for (const auto& [secret, shown] : cases) EXPECT_EQ(mask_secret(secret), shown) << secret;
}

TEST(MaskSecrets, EveryOccurrenceOfEveryKeyLongestFirst) {
  const std::vector<std::string> keys = {"gsk_AAAAAAAAAAAAAAAA1111", "gsk_AAAAAAAAAAAAAAAA1111_and_more", "", "k"};
  EXPECT_EQ(mask_secrets("a gsk_AAAAAAAAAAAAAAAA1111_and_more b gsk_AAAAAAAAAAAAAAAA1111 c gsk_AAAAAAAAAAAAAAAA1111", keys),
            "a gsk_…more b gsk_…1111 c gsk_…1111");
  EXPECT_EQ(mask_secrets("no key here", {}), "no key here");
}

// A provider may echo a key cut short or a piece of it: any run of twelve or
// more of a key's characters is masked, never showing more than the whole
// key's mask does.
TEST(MaskSecrets, EveryRunOfTwelveOrMoreOfAKeysCharactersIsMasked) {
  const std::vector<std::string> keys = {"gsk_TESTKEY_ZERO_0000000042", "tvly-AbCdEfGhIjKlMnOp", "xyz"};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"bad key gsk_TESTKEY_ZERO_0000000...", "bad key gsk_…..."},  // 24 of its 27 characters
      {"Invalid API Key: gsk_TESTKEY_ZERO_0000000042.", "Invalid API Key: gsk_…0042."},  // whole
      {"key ...TESTKEY_ZERO_0000000042 rejected", "key ...…0042 rejected"},  // its end: the four its mask shows
      {"got TESTKEY_ZERO_00 back", "got … back"},                         // from its middle: nothing of it
      {"got TESTKEY_ZERO back", "got … back"},                            // exactly twelve
      {"got ESTKEY_ZERO back", "got ESTKEY_ZERO back"},                   // eleven: too few to be a key
      {"tvly-AbCdEfGhIjKl and gsk_TESTKEY_ZERO", "tvly-… and gsk_…"},     // pieces of two keys
      {"gsk_TESTKEY_ZERO_0000000042gsk_TESTKEY_ZERO_0000", "gsk_…0042gsk_…"},  // one after the other
      {"a xyz b, xy", "a … b, xy"},                                        // a short key, whole only
      {"", ""},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(mask_secrets(text, keys), shown) << text;
}

TEST(SecretMask, OneMaskServesManyTextsAndNoKeysChangesNothing) {
  const std::vector<std::string> keys = {"gsk_TESTKEY_ZERO_0000000042", "", "gsk_TESTKEY_ZERO_0000000042"};
  const SecretMask mask(keys);
  EXPECT_FALSE(mask.empty());
  EXPECT_EQ(mask.apply("first gsk_TESTKEY_ZERO_0000000042"), "first gsk_…0042");
  EXPECT_EQ(mask.apply("then ZERO_0000000042!"), "then …0042!");
  EXPECT_TRUE(SecretMask().empty());
  EXPECT_EQ(SecretMask().apply("gsk_TESTKEY_ZERO_0000000042"), "gsk_TESTKEY_ZERO_0000000042");
}

}  // namespace
}  // namespace kelvo::core::text
