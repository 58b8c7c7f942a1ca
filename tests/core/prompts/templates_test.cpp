/*
 * Guards the wording and structure of the prompts sent to the model. Small helpers cut the texts
 * into lines, placeholders, pieces and scenarios, and tables of blocks and prompts let one check
 * run over many of them. The tests go from the shared blocks to the way they are joined, then to
 * the JSON contracts at the end of the worker prompts, the fixed vocabulary and the braces. The
 * final part parses the worked examples into steps and checks each answer against the rules a real
 * plan has to meet. Most checks report and go on, so one run shows as many broken places as
 * possible.
 */
#include "kelvo/core/prompts/templates.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/core/prompts/messages.h"
#include "kelvo/core/text/json.h"
#include "kelvo/core/text/unicode.h"
#include "support/file_bytes.h"

namespace kelvo::core::prompts {
namespace {

using Names = std::set<std::string>;

// Counts occurrences that do not overlap, so "{{{" holds one "{{" and "}}}}" holds two "}}". The
// needle must not be empty, because the position would then never move on.
size_t count(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + needle.size())) ++n;
  return n;
}

// What follows the last line break is a line too, even when it is empty: "a\n" gives "a" and "". A
// text without a line break gives one line.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n', start)) {
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  lines.emplace_back(text.substr(start));
  return lines;
}

// Names written as {name}: what a placeholder filler would see.
Names placeholders(std::string_view text) {
  // Only letters and underscores count between the braces, so JSON such as {"a": 1} and an empty
  // {} are not taken for names, while "{{owner}}" still yields owner.
  static const RE2 pattern(R"(\{([A-Za-z_]+)\})");
  Names names;
  re2::StringPiece input(text.data(), text.size());
  std::string name;
  while (RE2::FindAndConsume(&input, pattern, &name)) names.insert(name);
  return names;
}

// The placeholders a filler replaces, and nothing else.
const RE2 PLACEHOLDER(
    R"(\{(?:bot_name|owner|tone|response_type|current_date|current_time|extra_identity|PERSONA_BLOCK)\})");

// The index of the first other character is also the number of line breaks before it: "\n\nYou"
// gives 2.
size_t leading_line_breaks(std::string_view text) { return text.find_first_not_of('\n'); }
// Counts what lies behind the last other character: for "ab\n" the size is 3 and that character is
// at 1, so the result is 1.
size_t trailing_line_breaks(std::string_view text) { return text.size() - 1 - text.find_last_not_of('\n'); }

// "{{" -> "{" and "}}" -> "}", left to right.
std::string undouble(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    // Skips the second brace of a pair, so "}}}}" becomes "}}". It must only be given text whose
    // braces are doubled: in plain JSON the two braces closing {"a": {}} would become one.
    if ((text[i] == '{' || text[i] == '}') && i + 1 < text.size() && text[i + 1] == text[i]) ++i;
  }
  return out;
}

// Checks that `needles` occur in `text` in this order, each after the previous one.
void expect_in_order(std::string_view what, std::string_view text, const std::vector<std::string>& needles) {
  size_t pos = 0;
  for (const std::string& needle : needles) {
    const size_t found = text.find(needle, pos);
    // The position stays where it was after a miss, so the needles that follow are still searched
    // and one missing word does not hide the others.
    if (found == std::string_view::npos) {
      ADD_FAILURE() << what << ": missing, or out of order: " << needle;
      continue;
    }
    pos = found + needle.size();
  }
}

// The name beside each block labels failures and is also the key under which other tests look up
// what they expect of it, so it must match the spelling there.
const std::vector<std::pair<const char*, std::string_view>>& all_blocks() {
  static const std::vector<std::pair<const char*, std::string_view>> blocks = {
      {"PERSONA_BLOCK", PERSONA_BLOCK},
      {"GENERAL_GUIDELINES", GENERAL_GUIDELINES},
      {"IDENTITY_MODULE_BLOCK", IDENTITY_MODULE_BLOCK},
      {"IDENTITY_GUIDELINES", IDENTITY_GUIDELINES},
      {"IDENTITY_EXAMPLES", IDENTITY_EXAMPLES},
      {"SCHEDULES_MODULE_BLOCK", SCHEDULES_MODULE_BLOCK},
      {"SCHEDULES_GUIDELINES", SCHEDULES_GUIDELINES},
      {"SCHEDULES_EXAMPLES", SCHEDULES_EXAMPLES},
      {"WEB_SEARCH_MODULE_BLOCK", WEB_SEARCH_MODULE_BLOCK},
      {"WEB_SEARCH_GUIDELINES", WEB_SEARCH_GUIDELINES},
      {"WEB_SEARCH_EXAMPLES", WEB_SEARCH_EXAMPLES},
      {"WEB_SEARCH_SUMMARIZER_BLOCK", WEB_SEARCH_SUMMARIZER_BLOCK},
      {"WEB_SEARCH_SUMMARIZER_GUIDELINES", WEB_SEARCH_SUMMARIZER_GUIDELINES},
  };
  return blocks;
}

const std::vector<std::pair<const char*, std::string_view>>& all_prompts() {
  // Built on the first call and not at program start, since the language does not promise that
  // strings defined in another source file are constructed by then. The views point into the
  // prompts themselves.
  static const std::vector<std::pair<const char*, std::string_view>> prompts = {
      {"ROUTER_PROMPT", ROUTER_PROMPT},
      {"IDENTITY_WORKER_PROMPT", IDENTITY_WORKER_PROMPT},
      {"SCHEDULES_WORKER_PROMPT", SCHEDULES_WORKER_PROMPT},
      {"WEB_SEARCH_WORKER_PROMPT", WEB_SEARCH_WORKER_PROMPT},
      {"WEB_SEARCH_SUMMARIZER_PROMPT", WEB_SEARCH_SUMMARIZER_PROMPT},
  };
  return prompts;
}

// One assembled prompt: its name, text, and the pieces of its own module (between
// the general guidelines and the closing piece).
struct Assembled {
  const char* name;
  // A reference, not a copy, so the prompt it names has to outlive the table.
  const std::string& text;
  // In the order they appear in the prompt. The last one matters most, because closing_piece cuts
  // right after it.
  std::vector<std::string_view> module_pieces;
};

const std::vector<Assembled>& assembled_prompts() {
  static const std::vector<Assembled> prompts = {
      {"IDENTITY_WORKER_PROMPT", IDENTITY_WORKER_PROMPT,
       {IDENTITY_GUIDELINES, IDENTITY_MODULE_BLOCK, IDENTITY_EXAMPLES}},
      {"SCHEDULES_WORKER_PROMPT", SCHEDULES_WORKER_PROMPT,
       {SCHEDULES_GUIDELINES, SCHEDULES_MODULE_BLOCK, SCHEDULES_EXAMPLES}},
      {"WEB_SEARCH_WORKER_PROMPT", WEB_SEARCH_WORKER_PROMPT,
       {WEB_SEARCH_GUIDELINES, WEB_SEARCH_MODULE_BLOCK, WEB_SEARCH_EXAMPLES}},
      {"WEB_SEARCH_SUMMARIZER_PROMPT", WEB_SEARCH_SUMMARIZER_PROMPT,
       {WEB_SEARCH_SUMMARIZER_BLOCK, WEB_SEARCH_SUMMARIZER_GUIDELINES}},
  };
  return prompts;
}

// The closing piece of an assembled prompt: everything after its last block.
std::string closing_piece(const Assembled& prompt) {
  const std::string_view last = prompt.module_pieces.back();
  // Searches from the end, so an earlier copy of the same block could not make the closing piece
  // too long.
  const size_t at = prompt.text.rfind(last);
  // An empty result means the last block is not in the prompt. The callers notice it, by checking
  // for an empty piece or for the heading the piece must start with.
  if (at == std::string::npos) return {};
  return prompt.text.substr(at + last.size());
}

std::string closing_piece_of(std::string_view name) {
  for (const Assembled& prompt : assembled_prompts()) {
    // The name is a string_view, so this compares the characters and not two pointers.
    if (name == prompt.name) return closing_piece(prompt);
  }
  ADD_FAILURE() << "no assembled prompt " << name;
  return {};
}

// ---------------------------------------------------------------------------
// Shared blocks

// Every prompt the model is sent, byte for byte as its golden file holds it
// (tests/core/prompts/golden/): a change of the words is a change of that file.
TEST(PromptTexts, AreTheirGoldenFilesByteForByte) {
  // Pairs a name with a pointer, so no prompt is copied. The scheduled task prompt is in this list
  // but not in all_prompts(), so the structural checks further down do not run on it.
  const std::pair<const char*, const std::string*> prompts[] = {
      {"ROUTER_PROMPT", &ROUTER_PROMPT},
      {"IDENTITY_WORKER_PROMPT", &IDENTITY_WORKER_PROMPT},
      {"SCHEDULES_WORKER_PROMPT", &SCHEDULES_WORKER_PROMPT},
      {"WEB_SEARCH_WORKER_PROMPT", &WEB_SEARCH_WORKER_PROMPT},
      {"WEB_SEARCH_SUMMARIZER_PROMPT", &WEB_SEARCH_SUMMARIZER_PROMPT},
      {"SCHEDULED_TASK_PROMPT", &SCHEDULED_TASK_PROMPT},
  };
  for (const auto& [name, text] : prompts) {
    // The path starts at the source directory set by the build, so the test does not depend on
    // where it is run from. The name of the constant is also the file name: ROUTER_PROMPT is read
    // from ROUTER_PROMPT.txt.
    const auto golden = std::filesystem::path(KELVO_SOURCE_DIR) / "tests/core/prompts/golden" / (std::string(name) + ".txt");
    EXPECT_EQ(*text, testing::read_bytes(golden)) << name;
  }
}

TEST(PromptBlocks, EachBeginsAndEndsWithItsLineBreaks) {
  // These two blocks close their assembled prompts just before the final piece and carry one line
  // break more than the others.
  const Names end_with_two = {"SCHEDULES_EXAMPLES", "WEB_SEARCH_SUMMARIZER_GUIDELINES"};
  for (const auto& [name, text] : all_blocks()) {
    EXPECT_EQ(leading_line_breaks(text), 1u) << name;
    EXPECT_EQ(trailing_line_breaks(text), end_with_two.contains(name) ? 2u : 1u) << name;
  }
  // The closing pieces exist only inside the assembled prompts.
  for (const Assembled& prompt : assembled_prompts()) {
    // The leading breaks of the closing piece come after the block's own trailing ones: two of
    // each for the schedules prompt.
    const std::string piece = closing_piece(prompt);
    ASSERT_FALSE(piece.empty()) << prompt.name;
    EXPECT_EQ(leading_line_breaks(piece), 2u) << prompt.name;
    EXPECT_EQ(trailing_line_breaks(piece), 1u) << prompt.name;
  }
}

TEST(PromptBlocks, EachHoldsExactlyItsOwnPlaceholders) {
  // The assembled prompts expect just this set. They hold the persona block with all seven names,
  // and the names in the other blocks are among those seven.
  const Names persona = {"bot_name", "owner", "tone", "response_type", "current_date", "current_time",
                         "extra_identity"};
  // Both loops below read this with at(), which throws on an unknown name, so a block or prompt
  // added to the tables without an entry here fails the test.
  const std::map<std::string, Names> expected = {
      {"PERSONA_BLOCK", persona},
      {"GENERAL_GUIDELINES", {"owner", "response_type"}},
      {"IDENTITY_MODULE_BLOCK", {}},
      {"IDENTITY_GUIDELINES", {"extra_identity"}},
      {"IDENTITY_EXAMPLES", {}},
      {"SCHEDULES_MODULE_BLOCK", {}},
      {"SCHEDULES_GUIDELINES", {}},
      {"SCHEDULES_EXAMPLES", {"owner"}},
      {"WEB_SEARCH_MODULE_BLOCK", {}},
      {"WEB_SEARCH_GUIDELINES", {}},
      {"WEB_SEARCH_EXAMPLES", {}},
      {"WEB_SEARCH_SUMMARIZER_BLOCK", {"owner"}},
      {"WEB_SEARCH_SUMMARIZER_GUIDELINES", {"tone"}},
      {"ROUTER_PROMPT", {"PERSONA_BLOCK"}},
      // Persona, general guidelines and the module's own blocks; the closing pieces add none.
      {"IDENTITY_WORKER_PROMPT", persona},
      {"SCHEDULES_WORKER_PROMPT", persona},
      {"WEB_SEARCH_WORKER_PROMPT", persona},
      {"WEB_SEARCH_SUMMARIZER_PROMPT", persona},
  };
  for (const auto& [name, text] : all_blocks()) EXPECT_EQ(placeholders(text), expected.at(name)) << name;
  for (const auto& [name, text] : all_prompts()) EXPECT_EQ(placeholders(text), expected.at(name)) << name;
  // The placeholders sit where the persona values are meant to go.
  EXPECT_NE(IDENTITY_GUIDELINES.find("(currently: {extra_identity})"), std::string_view::npos);
  EXPECT_NE(SCHEDULES_EXAMPLES.find(R"("fixed_content": "Time for water, {owner}.")"), std::string_view::npos);
  EXPECT_NE(WEB_SEARCH_SUMMARIZER_GUIDELINES.find("Match the {tone} tone."), std::string_view::npos);
}

TEST(PromptBlocks, TextIsCleanForTheModel) {
  auto check = [](const char* name, std::string_view text) {
    EXPECT_EQ(text.find('\t'), std::string_view::npos) << name << " holds a tab";
    EXPECT_EQ(text.find('\r'), std::string_view::npos) << name << " holds a carriage return";
    for (const std::string& line : lines_of(text)) {
      // The line is tested for being empty first, since back() on an empty string is undefined.
      EXPECT_TRUE(line.empty() || line.back() != ' ') << name << ": trailing blank in: " << line;
    }
    // Decodes the text into code points and encodes those again. Bytes that do not come back the
    // same are taken for broken UTF-8.
    std::string round_trip;
    text::for_each_code_point(text, [&](char32_t c) { text::append_utf8(round_trip, c); });
    EXPECT_EQ(round_trip, text) << name << " is not valid UTF-8";
  };
  for (const auto& [name, text] : all_blocks()) check(name, text);
  for (const auto& [name, text] : all_prompts()) check(name, text);
}

// ---------------------------------------------------------------------------
// Assembly

TEST(AssembledPrompts, JoinTheirPiecesInTheFixedOrder) {
  for (const Assembled& prompt : assembled_prompts()) {
    // The first piece is a single line break, and the persona block brings one of its own, which
    // makes the two breaks the next test looks for. Between blocks the joint is two line breaks,
    // on top of those the blocks carry.
    std::vector<std::string_view> pieces = {"\n", PERSONA_BLOCK, "\n\n", GENERAL_GUIDELINES};
    for (std::string_view piece : prompt.module_pieces) {
      pieces.push_back("\n\n");
      pieces.push_back(piece);
    }
    size_t pos = 0;
    for (std::string_view piece : pieces) {
      // Stops at the first mismatch, because the offsets of later pieces depend on this one. As
      // long as earlier pieces matched, the position lies within the text, so substr cannot throw.
      ASSERT_EQ(std::string_view(prompt.text).substr(pos, piece.size()), piece) << prompt.name << " at " << pos;
      pos += piece.size();
    }
  }
}

TEST(AssembledPrompts, BeginWithThePersonaAfterTwoLineBreaks) {
  for (const Assembled& prompt : assembled_prompts()) {
    EXPECT_TRUE(prompt.text.starts_with("\n\nYou are {bot_name}, a personal AI assistant.")) << prompt.name;
  }
}

TEST(AssembledPrompts, WorkersEndWithTheClosingBraceOfTheirContract) {
  for (const Assembled& prompt : assembled_prompts()) {
    // The summarizer answers in plain text, so its prompt ends with a description of the output
    // and not with a JSON object.
    if (std::string_view(prompt.name) == "WEB_SEARCH_SUMMARIZER_PROMPT") continue;
    EXPECT_TRUE(prompt.text.ends_with("\n}\n")) << prompt.name;
  }
  EXPECT_TRUE(ROUTER_PROMPT.ends_with("\n}\n"));
}

TEST(AssembledPrompts, GeneralGuidelinesOnceInEveryAssembledPromptAndNeverInTheRouter) {
  for (const Assembled& prompt : assembled_prompts()) {
    // Each count has to be exactly one: zero would mean the guidelines are gone, two that a piece
    // was joined in twice.
    EXPECT_EQ(count(prompt.text, GENERAL_GUIDELINES), 1u) << prompt.name;
    EXPECT_EQ(count(prompt.text, "### 📋 Status Flow Rules"), 1u) << prompt.name;
    EXPECT_EQ(count(prompt.text, PERSONA_BLOCK), 1u) << prompt.name;
  }
  EXPECT_EQ(count(ROUTER_PROMPT, GENERAL_GUIDELINES), 0u);
  // Looks for single headings as well, because a partial copy of the guidelines in the router
  // would not match the whole block above.
  for (const char* line : {"### 📋 Status Flow Rules", "### ⛔ Forbidden", "### ✅ Required"}) {
    EXPECT_EQ(count(ROUTER_PROMPT, line), 0u) << line;
  }
}

// ---------------------------------------------------------------------------
// Router prompt

TEST(RouterPrompt, HasThePersonaLineThenItsFourSections) {
  // Here the persona is still a placeholder with one line break before it. Once it is filled, the
  // block's own leading break makes two, as in the assembled prompts.
  EXPECT_TRUE(ROUTER_PROMPT.starts_with("\n{PERSONA_BLOCK}\n\n### YOUR TASK\n"));
  const std::vector<std::string> lines = lines_of(ROUTER_PROMPT);
  // Finds the first line equal to the given one. Part of a line is not enough, so a heading with
  // extra words counts as missing.
  auto index_of = [&](const std::string& line) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i] == line) return i;
    }
    ADD_FAILURE() << "no line: " << line;
    // Index 0 is the line before the persona, which is empty, so a missing section also fails the
    // order check below instead of passing by chance.
    return size_t{0};
  };
  // Each section is its heading and the lines right after it, then one empty line.
  const std::vector<std::vector<std::string>> sections = {
      {"### YOUR TASK",
       "Analyze the user's message and the history to determine if the request requires a specialized module or "
       "if you can answer it yourself."},
      {"### MODULES",
       "1. \"identity\": Use this for anything regarding user preferences, bot name, tone, or personal details.",
       "2. \"schedules\": Use this for reminders, timers, tasks, or viewing/editing the Registry.",
       "3. \"web_search\": Use this for anything requiring current/live information — news, weather, prices, "
       "recent events, or any factual query that needs up-to-date data from the internet.",
       "4. null: Use this for general questions, greetings, facts, or casual conversation."},
      {"### RULES",
       "- If module is \"identity\" or \"schedules\", set \"response\" to an empty string.",
       "- If module is null, you MUST provide a helpful and professional response in the \"response\" field.",
       "- Use the history to understand context. If the user says \"do it,\" look at history to see if \"it\" is a "
       "reminder or a setting.",
       "- Respond in the same language as the user. If they use Roman Urdu, you use Roman Urdu.",
       "- If the user's request requires more than one module to fulfill, do not route to any module. Set module "
       "to null and respond professionally that the request should be split into separate messages.",
       "- Time-First Rule: If the user's request contains ANY time reference — specific time, recurring schedule, "
       "or relative time like \"in 2 hours\", \"every morning\", \"at 2 PM\" — ALWAYS route to schedules "
       "regardless of the content. The schedules module handles what to fetch and when.",
       "- web_search module is ONLY for immediate on-demand requests with no time component."},
  };
  // Holds the index of the empty line that ended the last section, so the next heading must come
  // after it. For the first section, a heading and one line, that is its start plus 2.
  size_t previous_end = 0;
  for (const auto& section : sections) {
    const size_t start = index_of(section[0]);
    EXPECT_GT(start, previous_end) << section[0];
    // Uses at(), so a prompt that ends too early throws and fails the test rather than reading
    // past the end.
    for (size_t i = 1; i < section.size(); ++i) EXPECT_EQ(lines.at(start + i), section[i]);
    EXPECT_EQ(lines.at(start + section.size()), "") << "no empty line after " << section[0];
    previous_end = start + section.size();
  }
  const size_t output = index_of("### OUTPUT FORMAT");
  EXPECT_GT(output, previous_end);
  EXPECT_EQ(lines.at(output + 1), "Always respond strictly with this JSON structure:");
}

TEST(RouterPrompt, OutputContractIsTheThreeMemberObject) {
  const std::string intro = "Always respond strictly with this JSON structure:\n";
  const size_t at = ROUTER_PROMPT.find(intro);
  ASSERT_NE(at, std::string::npos);
  // Takes everything up to the end of the prompt, so words added after the object would fail the
  // comparison too.
  const std::string contract = ROUTER_PROMPT.substr(at + intro.size());
  EXPECT_EQ(contract,
            "{\n"
            "  \"thought\": \"internal planning\",\n"
            "  \"module\": \"identity | schedules | web_search | null\",\n"
            "  \"response\": \"message to user if module is null\"\n"
            "}\n");
  // The sketch shown to the model must itself be strict JSON, or the model would be taught a shape
  // that cannot be parsed.
  const Json parsed = Json::parse(contract);
  EXPECT_EQ(parsed.size(), 3u);
}

// ---------------------------------------------------------------------------
// Worker output contracts

struct ContractCase {
  // The name of an assembled prompt as closing_piece_of looks it up, not the prompt's text.
  const char* prompt;
  const char* reply;
  const char* status;
  const char* module;
  const char* command;
};

// The summarizer has no entry, since it has no JSON contract. The web search statuses leave out
// "done": that worker hands over a search and does not end the task itself.
const ContractCase CONTRACTS[] = {
    {"IDENTITY_WORKER_PROMPT", "final message to user", "done | awaiting_data | needs_clarity | error", "identity",
     "fetch | update | remove"},
    {"SCHEDULES_WORKER_PROMPT", "final message to user", "done | awaiting_data | needs_clarity | error",
     "schedules", "fetch | add | remove | update"},
    {"WEB_SEARCH_WORKER_PROMPT", "brief message to user while search is being performed",
     "awaiting_data | needs_clarity | error", "web_search", "search"},
};

// The contract's JSON: the web search one carries a line comment and the bare
// range 1-10, which a sketch may show; read around both.
Json contract_json(const std::string& piece) {
  // The heading ends with the opening brace and its line break, so a piece that starts with it is
  // known to go straight into the object.
  const std::string heading = "\n\n### 📥 Output Format\nAlways respond strictly with this JSON structure:\n{\n";
  if (!piece.starts_with(heading)) {
    ADD_FAILURE() << "contract does not start with its heading: " << piece.substr(0, 80);
    return Json();
  }
  // Goes back two characters, the "{" and the line break that end the heading, so that the JSON
  // keeps its opening brace.
  std::string json = piece.substr(heading.size() - 2);
  const std::string range = "\"max_results\": 1-10,";
  if (const size_t at = json.find(range); at != std::string::npos) {
    // Puts the range into quotes, since a bare 1-10 is not JSON. Checks on the parsed contract
    // therefore see the string "1-10", and the form the model is shown has to be checked in the
    // prompt itself.
    json.replace(at, range.size(), "\"max_results\": \"1-10\",");
  }
  return Json::parse(json, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/true);
}

TEST(WorkerContracts, ShowTheFiveMembersWithTheirStatuses) {
  for (const ContractCase& c : CONTRACTS) {
    SCOPED_TRACE(c.prompt);
    const Json contract = contract_json(closing_piece_of(c.prompt));
    ASSERT_TRUE(contract.is_object());
    // Collected in the order the object is walked, and the comparison counts that order. A type
    // that sorts its keys would put "actions" first, so Json has to keep the order of the text.
    std::vector<std::string> members;
    for (const auto& [key, value] : contract.items()) members.push_back(key);
    EXPECT_EQ(members, (std::vector<std::string>{"thought", "reply", "status", "actions", "context_cache"}));
    EXPECT_EQ(contract["thought"], "internal planning and reasoning");
    EXPECT_EQ(contract["reply"], c.reply);
    EXPECT_EQ(contract["status"], c.status);
    EXPECT_EQ(contract["context_cache"], Json::object());
    ASSERT_TRUE(contract["actions"].is_array());
    ASSERT_EQ(contract["actions"].size(), 1u);
    // The sketch shows one action as a pattern, with the allowed commands written into one string
    // and separated by bars.
    const Json& action = contract["actions"][0];
    std::vector<std::string> action_members;
    for (const auto& [key, value] : action.items()) action_members.push_back(key);
    EXPECT_EQ(action_members, (std::vector<std::string>{"module", "command", "args"}));
    EXPECT_EQ(action["module"], c.module);
    EXPECT_EQ(action["command"], c.command);
  }
}

TEST(WorkerContracts, WebSearchNeverEndsWithDone) {
  const std::string piece = closing_piece_of("WEB_SEARCH_WORKER_PROMPT");
  // Looks through the whole closing piece, so the word may not turn up in a description or comment
  // there either.
  EXPECT_EQ(piece.find("done"), std::string::npos);
  EXPECT_NE(piece.find("      \"command\": \"search\", // only search command is valid for web_search module for "
                       "now.\n"),
            std::string::npos);
}

TEST(WorkerContracts, IdentityArgsShowAllThreeShapes) {
  const Json contract = contract_json(closing_piece_of("IDENTITY_WORKER_PROMPT"));
  // One string describes the three shapes, because a sketch can hold only one value here while the
  // arguments may be a list or an object, depending on the command.
  EXPECT_EQ(contract["actions"][0]["args"],
            "Possible values: ['all'] (fetch all); ['key1', 'key2'] (fetch/remove specific); {'key': 'value'} "
            "(update data)");
}

TEST(WorkerContracts, SchedulesArgsShowEveryShapeAndAddKey) {
  const Json contract = contract_json(closing_piece_of("SCHEDULES_WORKER_PROMPT"));
  const std::string args = contract["actions"][0]["args"].get<std::string>();
  // The order ties each parameter to its command: 'id' and 'updates' must stand between "(remove"
  // and "(update)", and the fields of a new task between "(update)" and "(add)".
  expect_in_order("schedules args", args,
                  {"['all'] (fetch)", "(remove", "'id'", "'updates'", "(update)", "'title'", "'mode'", "direct",
                   "llm", "autonomous", "'trigger_type'", "date", "interval", "cron", "'trigger_args'",
                   "'fixed_content'", "'start_date'", "'end_date'", "'fetch_module'", "'fetch_args'", "(add)"});
}

TEST(WorkerContracts, WebSearchArgsShowEverySearchParameter) {
  const Json args = contract_json(closing_piece_of("WEB_SEARCH_WORKER_PROMPT"))["actions"][0]["args"];
  EXPECT_EQ(args, Json::parse(R"({"query": "search string", "topic": "general | news",
                                  "search_depth": "basic | advanced", "max_results": "1-10",
                                  "days": "number or null", "include_domains": [], "exclude_domains": []})"));
  // Checked on the raw prompt, because contract_json has already changed this line in the parsed
  // arguments.
  EXPECT_NE(WEB_SEARCH_WORKER_PROMPT.find("        \"max_results\": 1-10,\n"), std::string::npos);
}

TEST(SummarizerPrompt, ClosesWithTheInputSketchAndTheOutputPattern) {
  const std::string piece = closing_piece_of("WEB_SEARCH_SUMMARIZER_PROMPT");
  const std::string heading = "\n\n### 📥 Input You Will Receive\n";
  ASSERT_TRUE(piece.starts_with(heading));
  // The first closing brace that stands alone at the start of a line ends the sketch; braces of
  // inner objects are indented and do not match.
  const size_t end = piece.find("\n}\n");
  ASSERT_NE(end, std::string::npos);
  // The length runs from behind the heading up to the brace: end is the line break before it, and
  // the 2 takes in that break and the brace.
  const Json sketch = Json::parse(piece.substr(heading.size(), end + 2 - heading.size()));
  EXPECT_EQ(sketch, Json::parse(R"({"original_query": "what the user originally asked",
                                    "raw_results": [{"title": "result title", "url": "result url",
                                                     "content": "result snippet",
                                                     "published_date": "date if available"}]})"));
  EXPECT_EQ(sketch.begin().key(), "original_query");
  // Starts at the end of the sketch, so words used in the input part cannot stand in for the
  // output rules.
  expect_in_order("summariser output", piece.substr(end),
                  {"### 📤 Output Format", "headline", "one or two lines", "domain name", "empty line",
                   "No long paragraphs", "No introductory filler", "start directly with the first result"});
}

// ---------------------------------------------------------------------------
// Fixed vocabulary of each block

TEST(PromptBlocks, CarryTheirFixedHeadingsNamesAndValuesInOrder) {
  struct Case {
    const char* name;
    std::string_view text;
    std::vector<std::string> needles;
  };
  // Each needle is searched only after the one before it, so a needle listed twice must occur
  // twice. In the schedules module "**title**" is needed once among the parts of an entry and
  // again in the registry schema. Moving a rule to another place in its block fails here even if
  // its words stay the same.
  const Case cases[] = {
      {"IDENTITY_GUIDELINES",
       IDENTITY_GUIDELINES,
       {"### 🛠 Identity Specific Rules\n", "\"owner\"", "fetch the identity first", "Never claim a change",
        "\n\n### 📋 Core Identity Schema\n",
        "These are the reserved keys with fixed purposes. NEVER create new keys for these:\n",
        "**bot_name**: What the bot is called.\n",
        "**owner**: What to call the user. Any nickname or name preference goes here ONLY.\n",
        "**tone**: How the bot communicates e.g. Professional, Friendly, Casual.\n",
        "**response_type**: How long/structured replies should be e.g. Concise, Detailed.\n", "age, city, hobbies",
        "**Inspect Before Acting**", "{extra_identity}", "**Core Key Protection**", "never be removed", "essential",
        "only be updated"}},
      {"SCHEDULES_GUIDELINES",
       SCHEDULES_GUIDELINES,
       {"\n### ⏰ Schedules Specific Rules\n", "**No Past Scheduling**", "**No Guessing**",
        "**Search-First Protocol**", "fetch", "**Time Math**", "the time, and what the reminder is for",
        "**Clarity Before Scheduling**", "**What**", "**When**", "**Recurrence**", "one-time", "\"needs_clarity\"",
        "**Update Protocol**", "{\"id\": <db_id>, \"updates\": {\"field\": \"value\"} }", "root of args",
        "**MANDATORY Fetch Before Update**", "\"awaiting_data\"", "placeholder id",
        "**IRON RULE — Two Turn Minimum for Update/Remove**", "SERVER_RESULT", "\n### CRITICAL: No past-time",
        "\n### CRITICAL: Default to one-time (trigger_type \"date\")", "\n### CRITICAL: Autonomous query quality",
        "fetch_args.query", "location, topic and timeframe"}},
      {"SCHEDULES_MODULE_BLOCK",
       SCHEDULES_MODULE_BLOCK,
       {"\n### ⏰ Schedules Module (The Registry)\n", "Manages background tasks. Every entry consists of:\n",
        "**id**", "**title**", "**mode**", "'direct'", "'llm'", "'autonomous'", "**fixed_content**",
        "**trigger_type**", "'date'", "'interval'", "'cron'", "**trigger_args**", "**start_date / end_date**",
        "\"YYYY-MM-DD HH:MM:SS\"", "**fetch_module**", "identity or web_search", "**fetch_args**", "\"all\"",
        "\n| Param | Values | Notes |\n", "\n| query | any string |", "\n| topic | general, news |",
        "\n| search_depth | basic, advanced | Default basic.", "\n| max_results | 1–10 | Default 3–5.",
        "\n| days | 1–30 or null | Only for the news topic.", "\n| include_domains | list or empty |",
        "\n| exclude_domains | list or empty |", "\n### 📋 Registry Schema (Updateable Fields)\n", "\"updates\"",
        "**title**", "**mode**", "**fixed_content**", "**fetch_module**", "**fetch_args**", "**trigger_type**",
        "**trigger_args**", "**end_date**"}},
      {"SCHEDULES_EXAMPLES",
       SCHEDULES_EXAMPLES,
       {"\n**Schedules Scenarios**:\n", "\n**Timing Reference Tables**:\n", "│ Scenario", "│ Trigger Type",
        "│ trigger_args Example", "Every day at 9 PM", "{\"hour\": 21, \"minute\": 0}", "Every year once",
        "{\"month\": 12, \"day\": 25, \"hour\": 10}", "ask for the date first", "Odd days of month",
        "{\"day\": \"1,3,5,7,9,11,13,15,17,19,21,23,25,27,29,31\"}", "Even days of month",
        "{\"day\": \"2,4,6,8,10,12,14,16,18,20,22,24,26,28,30\"}", "Every hour for today", "interval",
        "{\"hours\": 1} + end_date", "5 PM for 5 days", "{\"hour\": 17} + end_date", "Drink water in 5 mins",
        "%Y-%m-%d %H:%M:%S", "Remind me in 2 hours", "%Y-%m-%d %H:%M:%S", "│ Trigger ", "│ Nature ",
        "│ Example Arguments", "│ date     │ One-off        │ {\"run_date\": \"2026-04-18 10:00:00\"}",
        "│ interval │ Repeating      │ {\"hours\": 1}, {\"minutes\": 15}",
        "│ cron     │ Calendar-based │ {\"hour\": 9, \"minute\": 0}, {\"day_of_week\": \"mon-fri\", \"hour\": 17}",
        "exact run_date", "Never write placeholder text", "2026-04-18 10:30:00",
        "\"run_date\": \"2026-04-18 10:35:00\""}},
      {"WEB_SEARCH_GUIDELINES",
       WEB_SEARCH_GUIDELINES,
       {"\n### 🔍 Web Search Specific Rules\n", "**Basic First**", "**Smart max_results**", "3–5",
        "**Topic Awareness**", "\"news\"", "\"general\"", "**Days Only for News**", "null", "**Domain Control**",
        "include_domains", "exclude_domains", "empty lists", "**No Guessing Queries**", "\"needs_clarity\"",
        "**One Search Per Turn**", "**Language Match**", "English", "\"awaiting_data\"",
        "\n### CRITICAL: Query Crafting", "Never copy"}},
      {"WEB_SEARCH_MODULE_BLOCK",
       WEB_SEARCH_MODULE_BLOCK,
       {"\n### 🔍 Web Search Module\n", "Fetches current, live information from the internet.\n", "**search**",
        "Performs a web search with the following parameters:", "\n| Param | Values | Notes |\n",
        "\n| query | any string |", "\n| topic | general, news |", "\n| search_depth | basic, advanced | Default basic",
        "\n| max_results | 1–10 | Default 3–5", "\n| days | 1–30 |",
        "\n| include_domains | list of domains or empty list |", "[\"bbc.com\", \"reuters.com\"]",
        "\n| exclude_domains | list of domains or empty list |", "empty if none"}},
      {"WEB_SEARCH_SUMMARIZER_BLOCK",
       WEB_SEARCH_SUMMARIZER_BLOCK,
       {"\n### 📋 Summarizer Role\n", "**Original Query**", "**Raw Results**",
        "live data fetched from the internet via Tavily API", "human-friendly reply for {owner}", "raw URLs",
        "technical fields", "asks for sources", "domain name only"}},
      {"WEB_SEARCH_SUMMARIZER_GUIDELINES",
       WEB_SEARCH_SUMMARIZER_GUIDELINES,
       {"\nYour response is sent directly as a WhatsApp message", "\n\n### 📋 Summarizer Specific Rules\n",
        "**OUTPUT TYPE**: Plain text only. No JSON", "full URLs or markdown links", "domain name", "clickable",
        "single asterisks", "**NO JARGON**", "**TONE**", "{tone}", "**LANGUAGE**", "original query",
        "**CLEAN BOLDING**", "**ITALICS**", "underscores", "**PRIORITY**"}},
  };
  for (const Case& c : cases) expect_in_order(c.name, c.text, c.needles);

  // This block is short enough to be compared as a whole, so an added command would fail as well.
  EXPECT_EQ(IDENTITY_MODULE_BLOCK,
            "\n### 🛠 Identity Module\n"
            "- **fetch**: Retrieves current profile data.\n"
            "- **update**: Modifies or adds profile data.\n"
            "- **remove**: Deletes specific profile keys.\n");
  // The needles above would not notice a further section of this kind; the count does.
  EXPECT_EQ(count(SCHEDULES_GUIDELINES, "\n### CRITICAL"), 3u);
  EXPECT_EQ(count(WEB_SEARCH_GUIDELINES, "\n### CRITICAL"), 1u);
  // start_date is set when a task is made; it is not an updateable field.
  const size_t schema = SCHEDULES_MODULE_BLOCK.find("### 📋 Registry Schema");
  // The search starts at the schema heading, since start_date is rightly described further up in
  // the same block.
  EXPECT_EQ(SCHEDULES_MODULE_BLOCK.find("start_date", schema), std::string_view::npos);
}

TEST(PromptBlocks, TimingTablesAreSquare) {
  // Each table drawn with box characters has every line of the same width.
  const std::vector<std::string> lines = lines_of(SCHEDULES_EXAMPLES);
  // Counting the tables guards against a test that passes because no line began with a box
  // character.
  size_t tables = 0;
  size_t width = 0;
  for (const std::string& line : lines) {
    size_t code_points = 0;
    // The width is measured in code points. A box character takes three bytes in UTF-8, so lines
    // of equal width can differ in bytes.
    text::for_each_code_point(line, [&](char32_t) { ++code_points; });
    if (line.starts_with("┌")) {
      ++tables;
      // Each top border sets the width for the lines that follow, so the two tables may differ
      // from each other. A table line before any top border would be compared with 0 and fail.
      width = code_points;
    }
    if (line.starts_with("┌") || line.starts_with("│") || line.starts_with("├") || line.starts_with("└")) {
      EXPECT_EQ(code_points, width) << line;
    }
  }
  EXPECT_EQ(tables, 2u);
}

// ---------------------------------------------------------------------------
// Braces

// SCHEDULES_EXAMPLES split where its fourth scenario begins.
std::pair<std::string_view, std::string_view> schedules_doubled_part_and_rest() {
  // Both marks include the line break before the number, so each part begins at the start of a
  // scenario and a number inside a line is not taken for one.
  const size_t first = SCHEDULES_EXAMPLES.find("\n1. **");
  const size_t fourth = SCHEDULES_EXAMPLES.find("\n4. **");
  return {SCHEDULES_EXAMPLES.substr(first, fourth - first), SCHEDULES_EXAMPLES.substr(fourth)};
}

TEST(Braces, DoubledOnlyInTheFirstThreeSchedulesScenarios) {
  const auto [doubled, rest] = schedules_doubled_part_and_rest();
  ASSERT_NE(doubled.size(), 0u);
  // What stands before the first scenario has no braces, so leaving it out of both parts hides
  // nothing.
  EXPECT_EQ(SCHEDULES_EXAMPLES.substr(0, SCHEDULES_EXAMPLES.find("\n1. **")).find('{'), std::string_view::npos);
  EXPECT_EQ(count(rest, "{{") + count(rest, "}}"), 0u);
  // In the first three scenarios every brace but a placeholder's is doubled.
  std::string bare(doubled);
  // With the placeholders gone and then the doubled pairs, any brace still left was written
  // singly. For example {{"a": "{owner}"}} is reduced to "a": "" without a brace.
  RE2::GlobalReplace(&bare, PLACEHOLDER, "");
  RE2::GlobalReplace(&bare, R"(\{\{|\}\})", "");
  EXPECT_EQ(bare.find_first_of("{}"), std::string::npos) << "a single brace in the doubled scenarios";

  for (const auto& [name, text] : all_blocks()) {
    if (std::string_view(name) == "SCHEDULES_EXAMPLES") continue;
    EXPECT_EQ(count(text, "{{") + count(text, "}}"), 0u) << name;
  }
  for (const auto& [name, text] : all_prompts()) {
    // The schedules prompt may have as many doubled braces as the three scenarios bring in, and
    // the other prompts none. The same number is expected for the closing pairs, so openers and
    // closers must balance.
    const size_t expected = std::string_view(name) == "SCHEDULES_WORKER_PROMPT" ? count(doubled, "{{") : 0;
    EXPECT_EQ(count(text, "{{"), expected) << name;
    EXPECT_EQ(count(text, "}}"), expected) << name;
  }
}

TEST(Braces, FillingLeavesEveryLiteralBraceInPlace) {
  // A filler that replaces just the placeholders of the table leaves the JSON
  // and the doubled braces alone, and reaches {owner} inside the JSON.
  const std::vector<std::pair<std::string, std::string>> persona = {
      {"bot_name", "Nova"},         {"owner", "Chief"},           {"tone", "Friendly"},
      {"response_type", "Concise"}, {"current_date", "Saturday"}, {"current_time", "10:30:00"},
      {"extra_identity", "age: 22"}};
  // Reduces a text to its braces in order, without those of placeholders, so {"a": {}} becomes
  // "{{}}". Two texts can then be compared although their words differ.
  auto braces_without_placeholders = [](std::string text) {
    RE2::GlobalReplace(&text, PLACEHOLDER, "");
    std::string braces;
    for (char c : text) {
      if (c == '{' || c == '}') braces += c;
    }
    return braces;
  };
  for (const auto& [name, text] : all_prompts()) {
    SCOPED_TRACE(name);
    // Two passes are needed for the router: the first puts the persona block in, and since
    // inserted text is not filled again, its own placeholders wait for the second. The first pass
    // changes nothing in the other prompts, which already hold the block.
    std::string filled = fill_placeholders(text, {{"PERSONA_BLOCK", std::string(PERSONA_BLOCK)}});
    filled = fill_placeholders(filled, persona);
    EXPECT_EQ(placeholders(filled), Names{});
    // The values used for filling have no braces of their own, so any difference comes from the
    // filling itself.
    EXPECT_EQ(braces_without_placeholders(filled), braces_without_placeholders(std::string(text)));
  }
  const std::string router = fill_placeholders(ROUTER_PROMPT, {{"PERSONA_BLOCK", std::string(PERSONA_BLOCK)}});
  EXPECT_TRUE(router.starts_with("\n\nYou are {bot_name}, a personal AI assistant."));
  EXPECT_TRUE(router.ends_with(ROUTER_PROMPT.substr(ROUTER_PROMPT.find("### OUTPUT FORMAT"))));
  const std::string schedules = fill_placeholders(SCHEDULES_WORKER_PROMPT, persona);
  EXPECT_NE(schedules.find(R"("fixed_content": "Time for water, Chief.")"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Worked scenarios: every worker answer they show is a valid plan

// One numbered scenario of an examples block: its title, the worker answers
// (each a fenced json block, braces undoubled) and the server results shown
// between them ("Server result: DATA: ..."), in order of appearance.
struct Step {
  // A scenario alternates between what the worker says and what the server gives back; the kind
  // tells the checks which rules apply to the step.
  enum Kind { Answer, ServerResult } kind;
  Json json;
};
struct Scenario {
  // The number printed in the prompt, not a position in the list, so the test can compare the two.
  int number = 0;
  std::string title;
  std::vector<Step> steps;
  size_t answers() const {
    size_t n = 0;
    // The comparison adds 1 for an answer and 0 for a server result.
    for (const Step& step : steps) n += step.kind == Step::Answer;
    return n;
  }
};

// Reports the bad text and returns a null value, so reading goes on with the rest of the block.
// The step is still added, and the later check that an answer is an object fails on it.
Json parse_or_fail(const std::string& text, const std::string& where) {
  try {
    return Json::parse(text);
  } catch (const std::exception& e) {
    ADD_FAILURE() << where << ": not JSON (" << e.what() << "):\n" << text;
    return Json();
  }
}

// `doubled_up_to`: scenarios up to this number write their JSON with doubled braces.
std::vector<Scenario> scenarios_of(std::string_view block, int doubled_up_to) {
  // A heading is a whole line such as "4. **Title**"; the number and the title are taken out of
  // it.
  static const RE2 heading(R"((\d+)\. \*\*(.+)\*\*)");
  std::vector<Scenario> scenarios;
  // Gathers the lines of the open fence. It is read when the fence closes and emptied for the next
  // one.
  std::string fence;
  bool in_fence = false;
  for (const std::string& line : lines_of(block)) {
    int number = 0;
    std::string title;
    // Inside a fence a line is always JSON text, even if it looks like a heading.
    if (!in_fence && RE2::FullMatch(line, heading, &number, &title)) {
      scenarios.push_back({number, title, {}});
      continue;
    }
    if (line.starts_with("```")) {
      if (!in_fence && line != "```json") ADD_FAILURE() << "fence not tagged json: " << line;
      if (in_fence && line != "```") ADD_FAILURE() << "unexpected fence inside a fence: " << line;
      if (scenarios.empty()) {
        ADD_FAILURE() << "fence before the first scenario";
        // Stops here, because the code below needs a last scenario to add its answer to.
        return scenarios;
      }
      if (in_fence) {
        Scenario& scenario = scenarios.back();
        const bool doubled = scenario.number <= doubled_up_to;
        // Checked in both directions: doubled braces are required up to the given number and
        // forbidden after it. Otherwise undoubling could change plain JSON, or be left out where
        // it is needed.
        EXPECT_EQ(fence.find("{{") != std::string::npos, doubled) << scenario.title;
        // The answer is not in the list yet, so its number is the count so far plus one.
        const std::string where = scenario.title + ", answer " + std::to_string(scenario.answers() + 1);
        scenario.steps.push_back({Step::Answer, parse_or_fail(doubled ? undouble(fence) : fence, where)});
        fence.clear();
      }
      // Opening and closing lines both pass through here; only at a closing line is there an
      // answer to read first.
      in_fence = !in_fence;
      continue;
    }
    if (in_fence) {
      fence += line + "\n";
    } else if (line.starts_with("Server result: ")) {
      const std::string prefix = "Server result: DATA: ";
      // A result line must carry data and belong to a scenario. If not, it is reported and
      // skipped, and the lines after it are still read.
      if (!line.starts_with(prefix) || scenarios.empty()) {
        ADD_FAILURE() << "server result without data, or before any scenario: " << line;
        continue;
      }
      // Only the text behind the prefix is parsed; the full line serves as the place named in a
      // failure.
      scenarios.back().steps.push_back({Step::ServerResult, parse_or_fail(line.substr(prefix.size()), line)});
    }
  }
  // The text of a fence that never closes was not turned into a step, so without this an answer
  // could vanish unnoticed.
  if (in_fence) ADD_FAILURE() << "unclosed fence";
  return scenarios;
}

// What the action executor dispatches.
const std::map<std::string, Names> ACCEPTED_COMMANDS = {
    {"identity", {"update", "add", "fetch", "remove"}},
    {"schedules", {"add", "fetch", "update", "remove", "delete"}},
    {"web_search", {"search"}},
};
const Names STATUSES = {"done", "awaiting_data", "needs_clarity", "error"};

// Gives the keys in the order the object holds them, so comparing the result with a list checks
// the names, their order and that there are no extra ones.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Finds keys that are not allowed but not ones that are missing, and an empty list passes. Where a
// key is required, the caller checks that separately.
bool is_subset(const std::vector<std::string>& keys, const Names& allowed) {
  for (const std::string& key : keys) {
    if (!allowed.contains(key)) return false;
  }
  return true;
}

// The search parameters, as the web search module block and the schedules
// registry both describe them.
void expect_search_parameters(const Json& args, const std::string& where) {
  // A failed ASSERT leaves only this function; the caller goes on with its next check.
  ASSERT_TRUE(args.is_object()) << where;
  // All seven parameters have to be written out, in this order, even when one is null or an empty
  // list.
  EXPECT_EQ(keys_of(args), (std::vector<std::string>{"query", "topic", "search_depth", "max_results", "days",
                                                     "include_domains", "exclude_domains"}))
      << where;
  EXPECT_TRUE(args["query"].is_string() && !args["query"].get<std::string>().empty()) << where;
  EXPECT_TRUE(args["topic"] == "general" || args["topic"] == "news") << where;
  EXPECT_TRUE(args["search_depth"] == "basic" || args["search_depth"] == "advanced") << where;
  EXPECT_TRUE(args["max_results"].is_number_integer() && args["max_results"] >= 1 && args["max_results"] <= 10)
      << where;
  // For news the days must be a number from 1 to 30; for a general search the key is still there
  // but holds null.
  if (args["topic"] == "news") {
    EXPECT_TRUE(args["days"].is_number_integer() && args["days"] >= 1 && args["days"] <= 30) << where;
  } else {
    EXPECT_TRUE(args["days"].is_null()) << where << ": days only with news";
  }
  for (const char* list : {"include_domains", "exclude_domains"}) {
    ASSERT_TRUE(args[list].is_array()) << where << " " << list;
    for (const Json& domain : args[list]) {
      // A slash would mean a full address or a path, where only a bare domain such as bbc.com
      // belongs.
      EXPECT_TRUE(domain.is_string() && domain.get<std::string>().find('/') == std::string::npos) << where;
    }
  }
}

// The ids of the last registry listing shown before the current step.
std::set<long long> listed_ids(const std::vector<Step>& steps, size_t before) {
  std::set<long long> ids;
  for (size_t i = 0; i < before; ++i) {
    // Only a list counts as a registry listing; answers and other results are passed over.
    if (steps[i].kind != Step::ServerResult || !steps[i].json.is_array()) continue;
    // A newer listing replaces the older one, so an id that is no longer shown cannot be used.
    ids.clear();
    for (const Json& job : steps[i].json) {
      if (job.contains("id")) ids.insert(job["id"].get<long long>());
    }
  }
  return ids;
}

void expect_valid_action(const Json& action, const std::string& where, const std::vector<Step>& steps,
                         size_t step_index) {
  ASSERT_TRUE(action.is_object()) << where;
  // The later checks index these members directly, so the function ends here if one is missing.
  ASSERT_EQ(keys_of(action), (std::vector<std::string>{"module", "command", "args"})) << where;
  ASSERT_TRUE(action["module"].is_string() && action["command"].is_string()) << where;
  const std::string module = action["module"];
  const std::string command = action["command"];
  const auto accepted = ACCEPTED_COMMANDS.find(module);
  // This also narrows the module to the three in the table, which lets the last branch below stand
  // for web_search without naming it.
  ASSERT_NE(accepted, ACCEPTED_COMMANDS.end()) << where << ": unknown module " << module;
  ASSERT_TRUE(accepted->second.contains(command)) << where << ": " << module << " does not accept " << command;
  const Json& args = action["args"];

  if (module == "identity") {
    // Changes come as an object of keys and values. The other two commands, fetch and remove, take
    // a list of key names.
    if (command == "update" || command == "add") {
      ASSERT_TRUE(args.is_object() && !args.empty()) << where;
    } else {
      ASSERT_TRUE(args.is_array() && !args.empty()) << where;
      for (const Json& key : args) EXPECT_TRUE(key.is_string()) << where;
    }
    if (command == "remove") {
      // These four keys may be given a new value but not be removed, so no example may show that.
      for (const char* core : {"bot_name", "owner", "tone", "response_type"}) {
        EXPECT_FALSE(std::find(args.begin(), args.end(), Json(core)) != args.end())
            << where << ": removes the core key " << core;
      }
    }
  } else if (module == "schedules") {
    // Taken from the steps before this answer only, so an id must have been shown to the worker
    // before it is used.
    const std::set<long long> ids = listed_ids(steps, step_index);
    if (command == "fetch") {
      EXPECT_EQ(args, Json::parse(R"(["all"])")) << where;
    } else if (command == "remove" || command == "delete") {
      ASSERT_TRUE(args.is_array() && !args.empty()) << where;
      for (const Json& id : args) {
        ASSERT_TRUE(id.is_number_integer()) << where;
        EXPECT_TRUE(ids.contains(id.get<long long>())) << where << ": id " << id << " was never fetched";
      }
    } else if (command == "update") {
      ASSERT_TRUE(args.is_object()) << where;
      ASSERT_EQ(keys_of(args), (std::vector<std::string>{"id", "updates"})) << where;
      ASSERT_TRUE(args["id"].is_number_integer()) << where;
      EXPECT_TRUE(ids.contains(args["id"].get<long long>())) << where << ": id was never fetched";
      ASSERT_TRUE(args["updates"].is_object() && !args["updates"].empty()) << where;
      // Leaves out start_date, which is set when a task is added and cannot be changed later.
      EXPECT_TRUE(is_subset(keys_of(args["updates"]),
                            {"title", "mode", "fixed_content", "fetch_module", "fetch_args", "trigger_type",
                             "trigger_args", "end_date"}))
          << where << ": a field that cannot be updated";
    } else if (command == "add") {
      ASSERT_TRUE(args.is_object()) << where;
      EXPECT_TRUE(is_subset(keys_of(args), {"title", "mode", "fixed_content", "trigger_type", "trigger_args",
                                            "fetch_module", "fetch_args", "start_date", "end_date"}))
          << where << ": a parameter the registry does not take";
      // The subset check above lets missing keys pass, so the ones every new task needs are asked
      // for one by one.
      for (const char* required : {"title", "mode", "fixed_content", "trigger_type", "trigger_args"}) {
        EXPECT_TRUE(args.contains(required)) << where << ": no " << required;
      }
      // The empty default keeps a missing key from throwing; it matches no known mode, so the
      // check below reports it.
      const std::string mode = args.value("mode", "");
      const std::string trigger = args.value("trigger_type", "");
      EXPECT_TRUE(mode == "direct" || mode == "llm" || mode == "autonomous") << where;
      EXPECT_TRUE(trigger == "date" || trigger == "interval" || trigger == "cron") << where;
      ASSERT_TRUE(args["trigger_args"].is_object()) << where;
      if (trigger == "date") {
        // A one-time task takes the run date and nothing else. Only the written form is matched,
        // as in "2026-04-18 10:35:00".
        EXPECT_EQ(keys_of(args["trigger_args"]), std::vector<std::string>{"run_date"}) << where;
        EXPECT_TRUE(RE2::FullMatch(args["trigger_args"].value("run_date", ""), R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))
            << where;
      } else if (trigger == "interval") {
        // Any of these units will do, alone or together, such as {"hours": 1}.
        EXPECT_TRUE(is_subset(keys_of(args["trigger_args"]), {"weeks", "days", "hours", "minutes", "seconds"}))
            << where;
      } else {
        // Reached for cron, and also for an unknown trigger type, which has already been reported
        // above.
        EXPECT_TRUE(is_subset(keys_of(args["trigger_args"]), {"day_of_week", "hour", "minute", "day", "month"}))
            << where;
      }
      if (mode == "autonomous") {
        const std::string fetch_module = args.value("fetch_module", "");
        if (fetch_module == "identity") {
          // Here "all" is a plain string, unlike the list ["all"] that the fetch command takes.
          EXPECT_EQ(args["fetch_args"], "all") << where;
        } else {
          EXPECT_EQ(fetch_module, "web_search") << where;
          // A scheduled search takes the same parameters as an immediate one, so both go through
          // the same check.
          expect_search_parameters(args["fetch_args"], where + ", fetch_args");
        }
      } else {
        // Only autonomous tasks fetch data when they run, so in the other modes these keys would
        // have no use.
        EXPECT_FALSE(args.contains("fetch_module") || args.contains("fetch_args")) << where;
      }
    }
  } else {
    expect_search_parameters(args, where);
  }
}

struct ExamplesCase {
  const char* name;
  std::string_view text;
  // The scenarios numbered up to this value write their JSON with doubled braces; 0 means that
  // none of them do.
  int doubled_up_to;
  // Title and number of worker answers of each scenario, in order.
  std::vector<std::pair<std::string, size_t>> scenarios;
};

const std::vector<ExamplesCase>& examples_cases() {
  // Titles and answer counts are written out here, so adding, renaming or moving an example in a
  // prompt needs a change in this table and in the total checked at the end of the test.
  static const std::vector<ExamplesCase> cases = {
      {"IDENTITY_EXAMPLES",
       IDENTITY_EXAMPLES,
       0,
       {{"Adding a New Key", 2},
        {"Updating an Existing Key", 2},
        {"Removing a Non-Core Key", 1},
        {"Attempting to Remove a Core Key (Rejected)", 1}}},
      {"SCHEDULES_EXAMPLES",
       SCHEDULES_EXAMPLES,
       3,
       {{"Simple Repeating Nudge (Direct)", 1},
        {"Personalized Regular Appointment (LLM)", 1},
        {"Data-Driven Intelligence Briefing (Autonomous)", 1},
        {"The fetch Command (Registry Viewing)", 2},
        {"The remove Command (Deletion)", 2},
        {"The needs_clarity State (Ambiguity)", 1},
        {"Scheduled Web Search — One Time", 1},
        {"Scheduled Web Search — Daily Recurring", 1},
        {"Scheduled Web Search — Weekly with Domain", 1},
        {"The awaiting_data Loop (Intelligent Synthesis)", 3},
        {"Past Time Protection (Safety Reject)", 1},
        {"Updating an Existing Task (Timing)", 2},
        {"Updating an Existing Task (Content)", 2}}},
      {"WEB_SEARCH_EXAMPLES",
       WEB_SEARCH_EXAMPLES,
       0,
       {{"Simple News Query", 1},
        {"Specific List Request", 1},
        {"Domain Restricted Search", 1},
        {"Vague Query — Needs Clarity", 1},
        {"General Research Query", 1}}},
  };
  return cases;
}

TEST(WorkedScenarios, EveryAnswerIsAPlanTheEngineAndExecutorAccept) {
  // Counts across all the blocks, so that a parser finding nothing cannot make the test pass.
  size_t answers_checked = 0;
  for (const ExamplesCase& c : examples_cases()) {
    SCOPED_TRACE(c.name);
    const std::vector<Scenario> scenarios = scenarios_of(c.text, c.doubled_up_to);
    // Must stop on a mismatch, since the loop below uses the same index for both lists.
    ASSERT_EQ(scenarios.size(), c.scenarios.size()) << "scenarios found in " << c.name;
    for (size_t i = 0; i < scenarios.size(); ++i) {
      const Scenario& scenario = scenarios[i];
      EXPECT_EQ(scenario.number, static_cast<int>(i + 1));
      EXPECT_EQ(scenario.title, c.scenarios[i].first);
      ASSERT_EQ(scenario.answers(), c.scenarios[i].second) << "worker answers in " << scenario.title;

      // The state carried through one scenario: the status of the previous answer, empty before
      // the first one, and whether a fetch has been seen. Both start afresh with each scenario.
      std::string last_status;
      bool fetched = false;
      size_t answer_number = 0;
      for (size_t s = 0; s < scenario.steps.size(); ++s) {
        const Step& step = scenario.steps[s];
        if (step.kind == Step::ServerResult) {
          // Data may only follow an answer that asked for it. A result at the very start fails
          // too, as the status is still empty.
          EXPECT_EQ(last_status, "awaiting_data") << scenario.title << ": a server result nobody waited for";
          continue;
        }
        const Json& answer = step.json;
        const std::string where = scenario.title + ", answer " + std::to_string(++answer_number);
        ++answers_checked;
        ASSERT_TRUE(answer.is_object()) << where;
        ASSERT_EQ(keys_of(answer),
                  (std::vector<std::string>{"thought", "reply", "status", "actions", "context_cache"}))
            << where;
        EXPECT_TRUE(answer["thought"].is_string() && !answer["thought"].get<std::string>().empty()) << where;
        EXPECT_TRUE(answer["reply"].is_string()) << where;
        EXPECT_EQ(answer["context_cache"], Json::object()) << where;
        ASSERT_TRUE(answer["status"].is_string()) << where;
        const std::string status = answer["status"];
        EXPECT_TRUE(STATUSES.contains(status)) << where << ": status " << status;
        if (!last_status.empty()) {
          EXPECT_EQ(last_status, "awaiting_data") << where << ": a turn after the task had ended";
        }
        // A server result answers every awaiting_data turn before the next answer.
        if (last_status == "awaiting_data") {
          // Going back one step is within range: a status has been set, so at least one answer
          // came before this one.
          EXPECT_EQ(scenario.steps[s - 1].kind, Step::ServerResult) << where;
        }
        last_status = status;
        ASSERT_TRUE(answer["actions"].is_array()) << where;
        // A question or an error has to come without actions, because nothing may run until the
        // owner has replied.
        if (status != "awaiting_data" && status != "done") {
          EXPECT_TRUE(answer["actions"].empty()) << where << ": " << status << " with actions";
        }
        // These answers end the exchange for now, so the owner must get some words. While waiting
        // for data the reply may be empty.
        if (status == "done" || status == "needs_clarity") {
          EXPECT_FALSE(answer["reply"].get<std::string>().empty()) << where << ": final answer without a reply";
        }
        for (const Json& action : answer["actions"]) {
          // Gets all the steps and the current position, so that ids can be looked up in the
          // listings shown so far.
          expect_valid_action(action, where, scenario.steps, s);
          const std::string command = action.value("command", "");
          if (command == "fetch") {
            // Fetched data comes back as a server result, which only an answer that waits for data
            // is followed by.
            EXPECT_EQ(status, "awaiting_data") << where << ": a fetch whose data nobody reads";
            fetched = true;
          }
          // A fetch needs "awaiting_data" and these commands need "done", so the two cannot pass
          // within one answer. That enforces at least two turns: fetch first, then change.
          if (action.value("module", "") == "schedules" && (command == "update" || command == "remove")) {
            EXPECT_TRUE(fetched) << where << ": " << command << " without a fetch in an earlier turn";
            EXPECT_EQ(status, "done") << where;
          }
          if (action.value("module", "") == "identity" && command == "update") {
            EXPECT_TRUE(fetched) << where << ": identity changed without fetching it first";
          }
        }
        if (std::string_view(c.name) == "WEB_SEARCH_EXAMPLES") {
          // The search results are handed on after the worker's turn, so its last word is that it
          // is waiting, or a question.
          EXPECT_NE(status, "done") << where << ": the web search worker never ends a task";
          EXPECT_LE(answer["actions"].size(), 1u) << where << ": one search per turn";
        }
      }
      if (std::string_view(c.name) != "WEB_SEARCH_EXAMPLES") {
        // Elsewhere a scenario that stops while waiting would show the model a task left half
        // finished.
        EXPECT_NE(last_status, "awaiting_data") << scenario.title << ": ends waiting for data";
      }
    }
  }
  // The sums of the answer counts in the table above: 6 for identity (2, 2, 1, 1), 19 for
  // schedules and 5 for web search, 30 in all.
  EXPECT_EQ(answers_checked, 6u + 19u + 5u);
}

}  // namespace
}  // namespace kelvo::core::prompts
