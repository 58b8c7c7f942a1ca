/*
 * Checks the conversion of Markdown, as chat models write it, into WhatsApp's markup, by comparing
 * whole messages before and after. One table holds texts that must change, a second holds texts
 * that must come back byte for byte, and a stress test feeds long lines of markers. CODE is in
 * both tables, once after prose that is converted and once alone.
 */
#include "kelvo/core/text/whatsapp_markup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo::core::text {
namespace {

// One conversion: the text handed in and the exact text expected back. The texts are long, so what
// names the row in the failure message.
struct Case {
  const char* what;
  std::string model_wrote;
  std::string whatsapp_gets;
};

// Fences and spans, with Markdown inside that must stay.
const std::string CODE =
    "\n"
    "```python\n"
    "def count_lines(path):\n"
    "    # **not** bold, [not](a link)\n"
    "    with open(path) as f:\n"
    "        return sum(1 for _ in f)\n"
    "```\n"
    "\n"
    "Call `count_lines(\"**notes**.txt\")`; a ``literal ` backtick`` too. Also ```one-line monospace```.\n"
    "~~~\n"
    "~~tilde fence~~\n"
    "~~~";

// Answers as models write them, and what the owner's phone should get.
TEST(WhatsappMarkup, ModelOutputs) {
  // What a single star means depends on the text: beside Markdown bold it is italic and becomes an
  // underscore, while a text with just a heading and single stars keeps them as bold. A heading
  // turns into one bold line, so bold inside it loses its own stars: "# **Step 2:** Install the
  // *app*" gives "*Step 2: Install the _app_*". A table loses its outer pipes and dash row and
  // gets a bold header. A link becomes its label with the address in parentheses, or the address
  // alone when the label merely repeats it.
  const std::vector<Case> cases = {
      {"web-search summary: headings, bold, italics, a table, links, strike",
       "## 🌦️ Weather in Lahore This Week\n"
       "\n"
       "**Summary:** Hot and mostly sunny, with a chance of *light rain* on Thursday.\n"
       "\n"
       "| Day | High | Low | Sky |\n"
       "|-----|:----:|----:|-----|\n"
       "| Mon | 38°C | 27°C | ☀️ Sunny |\n"
       "| Thu | 33°C | 25°C | 🌧️ *Light rain* |\n"
       "\n"
       "### Sources\n"
       "- [Pakistan Meteorological Department](https://www.pmd.gov.pk/en/)\n"
       "- [BBC Weather](https://www.bbc.com/weather/1172451 \"BBC\")\n"
       "- [bbc.com](https://bbc.com)\n"
       "- <https://weather.com/weather/tenday/l/Lahore>\n"
       "\n"
       "~~Friday's cricket match~~ has been moved to *Saturday*.",
       "*🌦️ Weather in Lahore This Week*\n"
       "\n"
       "*Summary:* Hot and mostly sunny, with a chance of _light rain_ on Thursday.\n"
       "\n"
       "*Day* | *High* | *Low* | *Sky*\n"
       "Mon | 38°C | 27°C | ☀️ Sunny\n"
       "Thu | 33°C | 25°C | 🌧️ _Light rain_\n"
       "\n"
       "*Sources*\n"
       "- Pakistan Meteorological Department (https://www.pmd.gov.pk/en/)\n"
       "- BBC Weather (https://www.bbc.com/weather/1172451)\n"
       "- https://bbc.com\n"
       "- https://weather.com/weather/tenday/l/Lahore\n"
       "\n"
       "~Friday's cricket match~ has been moved to _Saturday_."},
      {"a schedule list in Markdown: bullets and indentation kept, single stars read as italics",
       "Here's what I've set up for you, Sam:\n"
       "\n"
       "* **Daily** at 08:00 — *Take your vitamins*\n"
       "* **Every Friday** at 17:00 — Submit the weekly report\n"
       "    * Starts 2026-01-09, ends 2026-03-27\n"
       "  1) __Next run:__ Friday 09 January",
       "Here's what I've set up for you, Sam:\n"
       "\n"
       "* *Daily* at 08:00 — _Take your vitamins_\n"
       "* *Every Friday* at 17:00 — Submit the weekly report\n"
       "    * Starts 2026-01-09, ends 2026-03-27\n"
       "  1) *Next run:* Friday 09 January"},
      {"code: fences and spans kept exactly, prose around them converted",
       "To count the lines of a file in **Python**:\n" + CODE, "To count the lines of a file in *Python*:\n" + CODE},
      {"emoji and other scripts: markers pair beside any letter, and words without spaces",
       "**¡Hola, José!** 👋 _ça va?_ ~~残業~~ **重要**です *emoji* 🎉**🎉**🎉",
       "*¡Hola, José!* 👋 _ça va?_ ~残業~ *重要*です _emoji_ 🎉*🎉*🎉"},
      {"bold italics, headings with bold inside, quotes",
       "# **Step 2:** Install the *app*\n"
       "> **Note:** the office is closed on ***Friday***.\n"
       ">> ## Quoted heading\n"
       "#hashtag stays, and so does C# in ## C#",
       "*Step 2: Install the _app_*\n"
       "> *Note:* the office is closed on *_Friday_*.\n"
       ">> *Quoted heading*\n"
       "#hashtag stays, and so does C# in ## C#"},
      {"a heading in a text without Markdown bold keeps single stars as bold",
       "# Daily brief\n*Weather:* sunny, _mild_ wind", "*Daily brief*\n*Weather:* sunny, _mild_ wind"},
      {"addresses are copied untouched, links inside and around them",
       "See https://en.wikipedia.org/wiki/Snake_case_(programming) and **https://example.com/__init__**, "
       "or [the **docs**](https://docs.example.com/a_(b)_c) and ![chart](https://x.example/c.png).",
       "See https://en.wikipedia.org/wiki/Snake_case_(programming) and *https://example.com/__init__*, "
       "or the *docs* (https://docs.example.com/a_(b)_c) and chart (https://x.example/c.png)."},
      {"a table with an escaped pipe, empty cells and code",
       "| Command | What it does | |\n"
       "|---|---|---|\n"
       "| `ls \\| wc -l` | counts **files** | |\n"
       "Plain text after the table.",
       "*Command* | *What it does* | \n"
       "`ls | wc -l` | counts *files* | \n"
       "Plain text after the table."},
      {"line ends and bytes that are not UTF-8 pass through", "**bad \xff byte**\r\n[x](y)\r\n",
       "*bad \xff byte*\r\nx (y)\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_whatsapp_markup(c.model_wrote), c.whatsapp_gets) << c.what;
}

TEST(WhatsappMarkup, TextsWithNothingToConvertComeBackUnchanged) {
  // Rows show where a marker is mere text: stars with spaces around them or between digits,
  // underscores inside a name, brackets without an address right after them. The first row has
  // single stars and no Markdown bold, so a text already in WhatsApp's syntax must not have its
  // bold turned into italics.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"a schedule list already in WhatsApp's syntax",
       "📅 *Your reminders for Monday*\n"
       "\n"
       "1. *09:00* – Stand-up with the team\n"
       "2. *13:30* – Lunch with Sara at _Café Aylanto_\n"
       "3. *18:00* – Gym 💪 ~cancelled~\n"
       "\n"
       "Reply with a number to change one."},
      {"asterisks and underscores that do not pair",
       "5 * 3 = 15, 2*3*4 = 24, and 2 ** 10 = 1024.\n"
       "**\n"
       "Rating: ** out of 5 *\n"
       "snake_case_name, __dunder and file__name__here\n"
       "* * *\n"
       "***\n"
       "Use \\*\\*literal\\*\\* stars and ** spaced ** markers."},
      {"an unclosed fence keeps the rest as it is", "```\n**x** and # not a heading"},
      {"a row of dashes under text is no table", "a | b\n---\nc"},
      {"brackets that make no link", "[1] and [ ] and [a](no close and [b] (c)"},
      {"code alone", CODE},
      {"empty", ""},
  };
  // The same string is input and expectation, so a byte lost or added anywhere fails the row.
  for (const auto& [what, text] : cases) EXPECT_EQ(to_whatsapp_markup(text), text) << what;
}

// Many markers that never pair, and brackets that never close, on one line
// (what a linear scan must get through): the text comes back unchanged.
TEST(WhatsappMarkup, LongLinesOfUnpairedMarkersComeBackUnchanged) {
  std::string openers;
  std::string brackets;
  std::string backticks;
  for (int i = 0; i < 20000; ++i) {
    // Each ** has a letter after it and a space or the start of the line before it, so it can open
    // bold but not close it; a search for a closer finds none in 80,000 bytes.
    openers += "**a ";
    // The label closes but the address does not, so these stay plain text.
    brackets += "[x](y ";
    // Runs of 1 to 7 backticks in turn: i = 0 gives one, i = 6 gives seven, i = 7 one again. In
    // Markdown a span closes on a run of its own length, so the neighbouring runs do not end it.
    backticks += std::string(static_cast<size_t>(i % 7) + 1, '`') + "x";
  }
  EXPECT_EQ(to_whatsapp_markup(openers), openers);
  EXPECT_EQ(to_whatsapp_markup(brackets), brackets);
  EXPECT_EQ(to_whatsapp_markup(backticks), backticks);
}

}  // namespace
}  // namespace kelvo::core::text
