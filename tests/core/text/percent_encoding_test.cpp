#include "kelvo/core/text/percent_encoding.h"

#include <gtest/gtest.h>

namespace kelvo::core::text {
namespace {

TEST(PercentDecoded, ReadsWhatEncodeUriComponentWrites) {
  const struct {
    const char* encoded;
    std::optional<std::string> decoded;
  } cases[] = {
      {"Receipt%20from%20the%20caf%C3%A9", "Receipt from the café"},
      {"a+b%2Bc", "a+b+c"},  // not a form: "+" is itself
      {"%e2%82%ac%0A", "€\n"},
      {"plain-text_1.pdf", "plain-text_1.pdf"},
      {"", ""},
      {"100%", std::nullopt},
      {"%4", std::nullopt},
      {"%G1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decoded(c.encoded), c.decoded) << c.encoded;
}

}  // namespace
}  // namespace kelvo::core::text
