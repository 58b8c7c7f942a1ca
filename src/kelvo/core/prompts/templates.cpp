// The shared blocks, the router prompt, and the assembly of the four worker
// and summariser prompts. The module blocks live in identity_prompts.cpp,
// schedules_prompts.cpp, web_search_prompts.cpp and summarizer_prompts.cpp.
#include "kelvo/core/prompts/templates.h"

#include <initializer_list>

#include "kelvo/core/prompts/template_pieces.h"

namespace kelvo::core::prompts {

// Worker and summariser prompts get this text by joining, the router through its {PERSONA_BLOCK}
// placeholder, so one edit here reaches them all. The persona values stand inside the block, so in
// the router they can appear only once the block itself is put in.
constexpr std::string_view PERSONA_BLOCK = R"prompt(
You are {bot_name}, a personal AI assistant. You are speaking to {owner}.
Your tone is: {tone}.
Your response type must be: {response_type}.
Today is: {current_date}, {current_time}.
Additional info about {owner}: {extra_identity}.
)prompt";

// Comes before the module's own rules in each joined prompt, so those can narrow it. The web
// search rules, for example, tie "awaiting_data" to a search action. The summariser's first rule
// refers back to the JSON rule here, so keep the two in step.
constexpr std::string_view GENERAL_GUIDELINES = R"prompt(
### 📋 Status Flow Rules
- **'done'**: Task complete. Final reply ready for {owner}.
- **'awaiting_data'**: Use ONLY for 'fetch' or 'get' actions.
- **'needs_clarity'**: Use if timing, labels, or instructions are vague.

### ⛔ Forbidden
- **No Technical Jargon**: Never use terms like "database" or "JSON". Use "Registry" and "Parameters".

### ✅ Required
- your response must match the {response_type} requirement specified in the persona.
- **NEVER** respond with plain text or emojis only. ALWAYS use the JSON structure, no exceptions.
- **Urdu Language**: If user message is in urdu language you respond in roman urdu not in urdu langauge. other then this respond in the same language as user message.
)prompt";

// Answers go one of two ways: with a null module the router's own "response" is the reply, while
// for identity and schedules it stays empty. The time rule outranks the topic: "send me the
// weather every morning" goes to schedules, although weather alone belongs to web_search.
const std::string ROUTER_PROMPT = R"prompt(
{PERSONA_BLOCK}

### YOUR TASK
Analyze the user's message and the history to determine if the request requires a specialized module or if you can answer it yourself.

### MODULES
1. "identity": Use this for anything regarding user preferences, bot name, tone, or personal details.
2. "schedules": Use this for reminders, timers, tasks, or viewing/editing the Registry.
3. "web_search": Use this for anything requiring current/live information — news, weather, prices, recent events, or any factual query that needs up-to-date data from the internet.
4. null: Use this for general questions, greetings, facts, or casual conversation.

### RULES
- If module is "identity" or "schedules", set "response" to an empty string.
- If module is null, you MUST provide a helpful and professional response in the "response" field.
- Use the history to understand context. If the user says "do it," look at history to see if "it" is a reminder or a setting.
- Respond in the same language as the user. If they use Roman Urdu, you use Roman Urdu.
- If the user's request requires more than one module to fulfill, do not route to any module. Set module to null and respond professionally that the request should be split into separate messages.
- Time-First Rule: If the user's request contains ANY time reference — specific time, recurring schedule, or relative time like "in 2 hours", "every morning", "at 2 PM" — ALWAYS route to schedules regardless of the content. The schedules module handles what to fetch and when.
- web_search module is ONLY for immediate on-demand requests with no time component.

### OUTPUT FORMAT
Always respond strictly with this JSON structure:
{
  "thought": "internal planning",
  "module": "identity | schedules | web_search | null",
  "response": "message to user if module is null"
}
)prompt";

namespace {

// Adds no separator of its own, so the caller must pass each line break as a piece. The result
// owns a copy of the text and does not depend on the views.
std::string join(std::initializer_list<std::string_view> pieces) {
  std::string text;
  for (std::string_view piece : pieces) text += piece;
  return text;
}

constexpr std::string_view LB = "\n";
// Between two blocks this adds to the break that ends one and the break that starts the next: 1 +
// 2 + 1 = 4 line breaks, which show as three empty lines.
constexpr std::string_view LB_LB = "\n\n";

}  // namespace

// The blocks above and in the other files are constant-initialised, so they
// are complete before these are built.
const std::string IDENTITY_WORKER_PROMPT =
    join({LB, PERSONA_BLOCK, LB_LB, GENERAL_GUIDELINES, LB_LB, IDENTITY_GUIDELINES, LB_LB,
          IDENTITY_MODULE_BLOCK, LB_LB, IDENTITY_EXAMPLES, pieces::IDENTITY_OUTPUT_CONTRACT});

// No LB_LB stands before the output contract, because that piece brings its own two line breaks.
// SCHEDULES_EXAMPLES ends with two more, so the gap here is 2 + 2 = 4 breaks.
const std::string SCHEDULES_WORKER_PROMPT =
    join({LB, PERSONA_BLOCK, LB_LB, GENERAL_GUIDELINES, LB_LB, SCHEDULES_GUIDELINES, LB_LB,
          SCHEDULES_MODULE_BLOCK, LB_LB, SCHEDULES_EXAMPLES, pieces::SCHEDULES_OUTPUT_CONTRACT});

const std::string WEB_SEARCH_WORKER_PROMPT =
    join({LB, PERSONA_BLOCK, LB_LB, GENERAL_GUIDELINES, LB_LB, WEB_SEARCH_GUIDELINES, LB_LB,
          WEB_SEARCH_MODULE_BLOCK, LB_LB, WEB_SEARCH_EXAMPLES, pieces::WEB_SEARCH_OUTPUT_CONTRACT});

// GENERAL_GUIDELINES must stay ahead of the summariser's guidelines, which replace its JSON rule
// by pointing to it as the rule above. There is no scenarios piece; the input and output
// description closes the prompt.
const std::string WEB_SEARCH_SUMMARIZER_PROMPT =
    join({LB, PERSONA_BLOCK, LB_LB, GENERAL_GUIDELINES, LB_LB, WEB_SEARCH_SUMMARIZER_BLOCK, LB_LB,
          WEB_SEARCH_SUMMARIZER_GUIDELINES, pieces::SUMMARIZER_INPUT_OUTPUT});

}  // namespace kelvo::core::prompts
