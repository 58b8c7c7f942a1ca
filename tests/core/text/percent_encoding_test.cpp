#include "kelvo/core/text/percent_encoding.h"

#include <gtest/gtest.h>

#include <utility>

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

// What the Cloud API bridge writes, as the Node bridge's encodeURIComponent
// does, and back; a query string's "+" is a blank, its "%2B" a plus.
TEST(PercentEncoded, WritesAsEncodeUriComponentAndReadsBack) {
  const std::pair<std::string, std::string> cases[] = {
      {"📅 Tuesday's plan: 50% off & more", "%F0%9F%93%85%20Tuesday's%20plan%3A%2050%25%20off%20%26%20more"},
      {"Invoice 42 (März).pdf", "Invoice%2042%20(M%C3%A4rz).pdf"},
      {"a+b=c?d/e#f", "a%2Bb%3Dc%3Fd%2Fe%23f"},
      {"-_.!~*'()", "-_.!~*'()"},
      {"line\nbreak\ttab\r", "line%0Abreak%09tab%0D"},
      {"日本語", "%E6%97%A5%E6%9C%AC%E8%AA%9E"},
      {std::string("\xff\x00", 2), "%FF%00"},
      {"", ""},
  };
  for (const auto& [text, encoded] : cases) {
    EXPECT_EQ(percent_encoded(text), encoded) << text;
    EXPECT_EQ(percent_decoded(encoded), text) << encoded;
  }
  EXPECT_EQ(form_decoded("a+b%2Bc+d"), "a b+c d");
  EXPECT_EQ(form_decoded("%zz"), std::nullopt);
}

}  // namespace
}  // namespace kelvo::core::text
