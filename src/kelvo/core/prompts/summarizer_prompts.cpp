// The web-search summariser's pieces, in the order the prompt shows them:
// role, rules, and what it receives and must write. Its answer is plain text.
#include "kelvo/core/prompts/template_pieces.h"
#include "kelvo/core/prompts/templates.h"

namespace kelvo::core::prompts {

// Joined into WEB_SEARCH_SUMMARIZER_PROMPT after the shared guidelines. The extern declaration in
// templates.h gives this constant external linkage; a constexpr without it would be private to
// this file, and the join in templates.cpp would not link.
constexpr std::string_view WEB_SEARCH_SUMMARIZER_BLOCK = R"prompt(
### 📋 Summarizer Role
You now turn live web search results into the final answer for {owner}. You receive:
- **Original Query**: what {owner} asked.
- **Raw Results**: live data fetched from the internet via Tavily API.
Compose a clean, human-friendly reply for {owner} from them. Never expose raw URLs, technical fields or the structure of the results. Wherever a source is named (the source line of each result, or when {owner} asks for sources), give its domain name only.
)prompt";

// Rule 1 has to cancel the JSON-only rule of GENERAL_GUIDELINES, which stands earlier in the same
// prompt; without it the model would get two opposite orders. The word "above" in it relies on
// that order. {tone} is filled in, while the asterisks and underscores are literal text.
constexpr std::string_view WEB_SEARCH_SUMMARIZER_GUIDELINES = R"prompt(
Your response is sent directly as a WhatsApp message, so format it for WhatsApp.

### 📋 Summarizer Specific Rules
1. **OUTPUT TYPE**: Plain text only. No JSON and no code blocks. For this summary, this rule replaces the JSON-structure rule above.
2. **SOURCE LINKS**: Never write full URLs or markdown links. Write only the plain domain name, such as bbc.com; WhatsApp makes plain domains clickable.
3. **BOLD**: Bold the important points with single asterisks: *like this*.
4. **NO JARGON**: Use easy, everyday wording.
5. **TONE**: Match the {tone} tone.
6. **LANGUAGE**: Reply in the same language as the original query.
7. **CLEAN BOLDING**: No spaces inside the asterisks: *Headline*, never * Headline *.
8. **ITALICS**: Use underscores for italics: _like this_.
9. **PRIORITY**: Lose no important detail, but keep the message concise and easy to scan.

)prompt";

namespace pieces {

// Joined without a separator, so its own leading line breaks make the gap after the guidelines.
// The braces show sample JSON and are not placeholders. The headline and domain lines repeat the
// bold and link rules of the guidelines, so change them together.
constexpr std::string_view SUMMARIZER_INPUT_OUTPUT = R"prompt(

### 📥 Input You Will Receive
{
  "original_query": "what the user originally asked",
  "raw_results": [
    {
      "title": "result title",
      "url": "result url",
      "content": "result snippet",
      "published_date": "date if available"
    }
  ]
}
The input may also hold "tavily_answer", a short machine-written summary. Use it only where the raw results support it.

### 📤 Output Format
For each result, write:
*A short bolded headline*
A summary of one or two lines.
The source's domain name, such as reuters.com

Separate the results with one empty line. No long paragraphs. No introductory filler: start directly with the first result.
)prompt";

}  // namespace pieces
}  // namespace kelvo::core::prompts
