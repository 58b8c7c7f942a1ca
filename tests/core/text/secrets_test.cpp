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

}  // namespace
}  // namespace kelvo::core::text
