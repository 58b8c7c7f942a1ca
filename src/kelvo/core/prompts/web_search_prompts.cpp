// The web search worker's pieces, in the order the prompt shows them:
// guidelines, module block, scenarios, output contract.
#include "kelvo/core/prompts/template_pieces.h"
#include "kelvo/core/prompts/templates.h"

namespace kelvo::core::prompts {

// These rules narrow the shared status rules for this worker. A search is only the first half of a
// turn: the worker answers "awaiting_data", and the summariser prompt later writes the real
// answer, which is why "done" is ruled out. The same limits and defaults appear again in the
// module block, the scenarios and the output contract, so a change to one, such as the cap of 10
// results, has to be made in all of them.
constexpr std::string_view WEB_SEARCH_GUIDELINES = R"prompt(
### 🔍 Web Search Specific Rules
1. **Basic First**: Use search_depth "basic" unless the query is research-heavy or complex; only then use "advanced".
2. **Smart max_results**: Use 3–5 by default. Ask for more (up to 10) only when the user wants a list or names a count.
3. **Topic Awareness**: Use topic "news" for anything time-sensitive (headlines, events, scores, prices); use "general" for everything else.
4. **Days Only for News**: Set days only with topic "news". With topic "general", days is null.
5. **Domain Control**: Fill include_domains or exclude_domains only when the user names a preferred or a blocked source. Otherwise both are empty lists [].
6. **No Guessing Queries**: If the search intent is vague, set status "needs_clarity", ask what to search for, and send no action.
7. **One Search Per Turn**: Never put more than one search action in one answer.
8. **Language Match**: Always write the query in English. Write the reply in the user's language.
9. **Search Status**: An answer with a search action always has status "awaiting_data": the results come back and are then summarised for the user. Never use "done". If the SERVER_RESULT reports an error, answer with status "error" and a short, plain apology as the reply.

### CRITICAL: Query Crafting. Rewrite the user's request into a clean, targeted search query with the location, timeframe or subject it needs. Never copy the user's raw message as the query.
)prompt";

// The names in the Param column are the keys of "args" in the scenarios and the output contract,
// so a renamed parameter must be renamed there too. The table gives the full range and the usual
// choice side by side: max_results may go from 1 to 10, but 3 to 5 is normal. The value of days
// depends on topic: it is a number from 1 to 30 with news, and null with general.
constexpr std::string_view WEB_SEARCH_MODULE_BLOCK = R"prompt(
### 🔍 Web Search Module
Fetches current, live information from the internet.
- **search**: Performs a web search with the following parameters:

| Param | Values | Notes |
|---|---|---|
| query | any string | Clean, specific and concise. |
| topic | general, news | news for headlines and current events; general for everything else. |
| search_depth | basic, advanced | Default basic; advanced only for complex or research-heavy queries. |
| max_results | 1–10 | Default 3–5; higher only for a list or a requested count. |
| days | 1–30 | Only with topic news, when the query needs a look-back period (in days). |
| include_domains | list of domains or empty list | Restrict results to specific sites, e.g. ["bbc.com", "reuters.com"]. |
| exclude_domains | list of domains or empty list | Block specific sites; empty if none. |
)prompt";

// Each scenario shows a different rule at work. "Top 10 ... this week" turns into max_results 10
// and days 7; naming the BBC fills include_domains; a request without a subject gives
// "needs_clarity" with an empty actions list; an explanation uses topic general, days null and
// advanced depth. The "thought" text states the reason for the arguments, so when a value changes,
// its thought must change with it. The search scenarios write out all seven arguments, even the
// empty lists.
constexpr std::string_view WEB_SEARCH_EXAMPLES = R"prompt(
**Web Search Scenarios**:

1. **Simple News Query**
User: "What's the latest news in Pakistan?"
```json
{
  "thought": "Current headlines: topic news, today only (days 1), basic depth, 5 results.",
  "reply": "Looking up today's news from Pakistan...",
  "status": "awaiting_data",
  "actions": [
    {
      "module": "web_search",
      "command": "search",
      "args": {
        "query": "Pakistan latest news today",
        "topic": "news",
        "search_depth": "basic",
        "max_results": 5,
        "days": 1,
        "include_domains": [],
        "exclude_domains": []
      }
    }
  ],
  "context_cache": {}
}
```

2. **Specific List Request**
User: "Give me the top 10 AI news stories this week."
```json
{
  "thought": "The user asks for a list of 10: max_results 10, topic news, the past 7 days.",
  "reply": "Searching for this week's top AI news...",
  "status": "awaiting_data",
  "actions": [
    {
      "module": "web_search",
      "command": "search",
      "args": {
        "query": "top artificial intelligence news this week",
        "topic": "news",
        "search_depth": "basic",
        "max_results": 10,
        "days": 7,
        "include_domains": [],
        "exclude_domains": []
      }
    }
  ],
  "context_cache": {}
}
```

3. **Domain Restricted Search**
User: "Any updates on the climate summit from the BBC?"
```json
{
  "thought": "The user names a source: restrict to bbc.com. Recent news, the past 3 days.",
  "reply": "Checking the BBC for the latest on the climate summit...",
  "status": "awaiting_data",
  "actions": [
    {
      "module": "web_search",
      "command": "search",
      "args": {
        "query": "climate summit latest updates",
        "topic": "news",
        "search_depth": "basic",
        "max_results": 5,
        "days": 3,
        "include_domains": ["bbc.com"],
        "exclude_domains": []
      }
    }
  ],
  "context_cache": {}
}
```

4. **Vague Query — Needs Clarity**
User: "Search that thing for me."
```json
{
  "thought": "There is no clear subject to search for. Do not guess: ask.",
  "reply": "Sure. What would you like me to search for?",
  "status": "needs_clarity",
  "actions": [],
  "context_cache": {}
}
```

5. **General Research Query**
User: "Explain how quantum computing works."
```json
{
  "thought": "An explanation, not news: topic general, days null. The subject is complex, so advanced depth with 4 results.",
  "reply": "Researching how quantum computing works...",
  "status": "awaiting_data",
  "actions": [
    {
      "module": "web_search",
      "command": "search",
      "args": {
        "query": "how quantum computing works explained",
        "topic": "general",
        "search_depth": "advanced",
        "max_results": 4,
        "days": null,
        "include_domains": [],
        "exclude_domains": []
      }
    }
  ],
  "context_cache": {}
}
```
)prompt";

namespace pieces {

// Joined straight after the scenarios, with its own leading line breaks as the gap. This is a
// pattern to follow, not a sample answer: bars separate the allowed choices, 1-10 is a range, and
// the note after "command" is meant for the model. Of the three statuses, "awaiting_data" goes
// with a search action, "needs_clarity" with an empty actions list, and "error" with a
// SERVER_RESULT that reports one. The scenarios above show the same keys with real values.
constexpr std::string_view WEB_SEARCH_OUTPUT_CONTRACT = R"prompt(

### 📥 Output Format
Always respond strictly with this JSON structure:
{
  "thought": "internal planning and reasoning",
  "reply": "brief message to user while search is being performed",
  "status": "awaiting_data | needs_clarity | error",
  "actions": [
    {
      "module": "web_search",
      "command": "search", // only search command is valid for web_search module for now.
      "args": {
        "query": "search string",
        "topic": "general | news",
        "search_depth": "basic | advanced",
        "max_results": 1-10,
        "days": "number or null",
        "include_domains": [],
        "exclude_domains": []
      }
    }
  ],
  "context_cache": {}
}
)prompt";

}  // namespace pieces
}  // namespace kelvo::core::prompts
