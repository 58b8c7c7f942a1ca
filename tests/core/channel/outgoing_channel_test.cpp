/*
 * Checks that Markdown in the model's text becomes WhatsApp's own markers, while the same text
 * from Kelvo passes through with its Markdown characters untouched.
 */
#include "kelvo/core/channel/outgoing_channel.h"

#include <gtest/gtest.h>

namespace kelvo::core::channel {
namespace {

TEST(OwnerText, TheModelsTextInWhatsAppsFormattingKelvosAsWritten) {
  const std::string markdown = "## Plan\n**Call** the [dentist](https://d.example) ~~today~~";
  EXPECT_EQ(OwnerText(markdown, Author::Model).text(), "*Plan*\n*Call* the dentist (https://d.example) ~today~");
  EXPECT_EQ(OwnerText(markdown, Author::Kelvo).text(), markdown);
}

}  // namespace
}  // namespace kelvo::core::channel
