/*
 * Checks that a prompt is filled from three sources: the stored identity, a moment in time and a
 * time zone. The first tests call fill_prompt with a fixed identity and the fixed moment NOW, so
 * the whole output can be compared. Two more run it on real prompts and look for the filled
 * persona and for the parts that must stay as they are. The last goes through PromptFiller, which
 * works on an identity store.
 */
#include "kelvo/core/prompts/prompt_filler.h"

#include <date/date.h>
#include <gtest/gtest.h>

#include "kelvo/core/prompts/templates.h"
#include "kelvo/core/storage/database.h"
#include "support/temp_dir.h"

namespace kelvo::core::prompts {
namespace {

// Wednesday 2026-12-30 15:12:25 UTC.
const time::TimePoint NOW = date::sys_days{date::year{2026} / 12 / 30} + std::chrono::hours(15) + std::chrono::minutes(12) +
                  std::chrono::seconds(25) + std::chrono::milliseconds(999);

// The age and the likes have no placeholder of their own, so they come out together under
// {extra_identity}.
const Json IDENTITY = Json::parse(
    R"({"bot_name": "Kelvo", "owner": "Chief", "tone": "Friendly", "response_type": "Concise", "age": 22, "likes": ["tea"]})");

TEST(PromptFiller, FillsEveryPlaceholderAndTouchesNothingElse) {
  // "{bot_name )" is never closed and {unknown} is no known name, so both must stay, as must the
  // JSON and the doubled braces.
  const std::string tricky =
      R"({"thought": "x", "args": {"k": [1, {}]}} {{"hours": 1}} {unknown} {owner}{owner} 🚀 {bot_name )"
      R"({ {tone} {response_type} {current_date} | {current_time} | {extra_identity} }})";
  // London is on UTC in December, so the hour stays 15, and the 999 milliseconds are dropped
  // rather than rounded up.
  EXPECT_EQ(fill_prompt(tricky, IDENTITY, NOW, "Europe/London"),
            R"({"thought": "x", "args": {"k": [1, {}]}} {{"hours": 1}} {unknown} ChiefChief 🚀 {bot_name )"
            R"({ Friendly Concise Wednesday, 2026-12-30 | 15:12:25 (Europe/London) | age: 22, likes: ['tea'] }})");
}

TEST(PromptFiller, ZoneMissingKeysAndValuesThatLookLikePlaceholders) {
  const Json sparse = Json::parse(R"({"bot_name": "{owner}", "city": "{extra_identity}"})");
  // Karachi is five hours ahead of UTC, so 15:12 becomes 20:12. The bot's name is the text
  // "{owner}" and must come out like that, not as "Boss".
  EXPECT_EQ(fill_prompt("{bot_name}|{owner}|{tone}|{response_type}|{extra_identity}|{current_time}", sparse, NOW,
                        "Asia/Karachi"),
            "{owner}|Boss|Not set|Not set|city: {extra_identity}|20:12:25 (Asia/Karachi)");
  // The owner is not extra information, so an identity with nothing else gives "none".
  EXPECT_EQ(fill_prompt("{extra_identity}", Json::parse(R"({"owner": "Boss"})"), NOW, "UTC"), "none");
}

TEST(PromptFiller, RouterPromptGetsThePersonaAndKeepsItsContract) {
  const std::string filled = fill_prompt(ROUTER_PROMPT, IDENTITY, NOW, "Europe/London");
  EXPECT_EQ(filled.find("{PERSONA_BLOCK}"), std::string::npos);
  EXPECT_NE(filled.find("You are Kelvo, a personal AI assistant. You are speaking to Chief.\n"), std::string::npos);
  EXPECT_NE(filled.find("Today is: Wednesday, 2026-12-30, 15:12:25 (Europe/London).\n"), std::string::npos);
  EXPECT_NE(filled.find("Additional info about Chief: age: 22, likes: ['tea'].\n"), std::string::npos);
  // Everything from this heading to the end must come through unchanged, JSON braces included.
  const auto contract = prompts::ROUTER_PROMPT.substr(prompts::ROUTER_PROMPT.find("### OUTPUT FORMAT"));
  EXPECT_TRUE(filled.ends_with(contract));
}

TEST(PromptFiller, SchedulesExamplesKeepDoubledBracesAndGetTheOwner) {
  const std::string filled = fill_prompt(SCHEDULES_WORKER_PROMPT, IDENTITY, NOW, "UTC");
  EXPECT_NE(filled.find("{{"), std::string::npos);
  EXPECT_NE(filled.find("Time for water, Chief."), std::string::npos);
  for (const char* name : {"{owner}", "{bot_name}", "{tone}", "{current_date}", "{extra_identity}"}) {
    EXPECT_EQ(filled.find(name), std::string::npos) << name;
  }
}

TEST(PromptFiller, ReadsTheStoredIdentityOnEveryCall) {
  testing::TempDir dir;
  storage::Database database(dir.path() / "kelvo.db");
  identity::IdentityStore store(database);
  const PromptFiller filler(store, "UTC");
  // Nothing has been stored yet, so these are the defaults.
  EXPECT_EQ(filler.format_prompt("{owner}/{bot_name}"), "Boss/Kelvo");
  store.update_identity(Json{{"owner", "Chief"}});
  // The same filler sees the new owner, so it cannot have kept the identity from its construction
  // or first call.
  EXPECT_EQ(filler.format_prompt("{owner}/{bot_name}"), "Chief/Kelvo");
}

}  // namespace
}  // namespace kelvo::core::prompts
