#pragma once
// The system prompts sent to the language model, and the blocks they are
// made of. Every text is fixed at load and never changes.
//
// Blocks are literal texts (std::string_view, constant-initialised, so they
// are valid before any other code runs). The five prompts the engine reads
// are std::string: ROUTER_PROMPT is a literal; the four worker and
// summariser prompts are built once at load by joining blocks:
//   LB, PERSONA_BLOCK, LB LB, GENERAL_GUIDELINES, LB LB, <module pieces>,
//   <output contract>        (LB is one line break)
//
// The texts hold placeholders, a name in single braces: {bot_name}, {owner},
// {tone}, {response_type}, {current_date}, {current_time}, {extra_identity},
// and {PERSONA_BLOCK} in ROUTER_PROMPT. The prompt filler puts the values in
// before every model call; no prompt is sent unfilled. Every other brace is
// literal JSON: single braces everywhere, except the JSON of the first three
// schedules scenarios, which is written with doubled braces ("{{", "}}").
//
// Every block begins and ends with one line break; SCHEDULES_EXAMPLES and
// WEB_SEARCH_SUMMARIZER_GUIDELINES end with two.
#include <string>
#include <string_view>

namespace kelvo::core::prompts {

// Shared by the router and every worker: who the assistant is and whom it
// serves. Placeholders: all seven persona values.
extern const std::string_view PERSONA_BLOCK;
// Status flow, forbidden and required rules, shared by every worker and the
// summariser (never the router). Placeholders: {owner}, {response_type}.
extern const std::string_view GENERAL_GUIDELINES;

// Identity worker. Guidelines hold {extra_identity}; the others none.
extern const std::string_view IDENTITY_MODULE_BLOCK;
extern const std::string_view IDENTITY_GUIDELINES;
extern const std::string_view IDENTITY_EXAMPLES;

// Schedules worker. Examples hold {owner}; the others none.
extern const std::string_view SCHEDULES_MODULE_BLOCK;
extern const std::string_view SCHEDULES_GUIDELINES;
extern const std::string_view SCHEDULES_EXAMPLES;

// Web search worker. No placeholders.
extern const std::string_view WEB_SEARCH_MODULE_BLOCK;
extern const std::string_view WEB_SEARCH_GUIDELINES;
extern const std::string_view WEB_SEARCH_EXAMPLES;

// Web-search summariser. Role holds {owner}; guidelines hold {tone}.
extern const std::string_view WEB_SEARCH_SUMMARIZER_BLOCK;
extern const std::string_view WEB_SEARCH_SUMMARIZER_GUIDELINES;

// Router stage: "{PERSONA_BLOCK}", task, modules, rules and the JSON answer
// {"thought", "module", "response"}.
extern const std::string ROUTER_PROMPT;

// Worker stage, one per module; each ends with its JSON output contract
// {"thought", "reply", "status", "actions", "context_cache"}.
extern const std::string IDENTITY_WORKER_PROMPT;
extern const std::string SCHEDULES_WORKER_PROMPT;
extern const std::string WEB_SEARCH_WORKER_PROMPT;
// The turn after search results arrive; its answer is plain text.
extern const std::string WEB_SEARCH_SUMMARIZER_PROMPT;

// The scheduler's, when a task of mode llm or autonomous is due:
// "{PERSONA_BLOCK}" and how to write the message; the instruction (and the
// fetched data) follow as the user message. Its answer is the plain text
// sent to the owner.
extern const std::string SCHEDULED_TASK_PROMPT;

// Sent with a picture the owner sent, to the vision model: a short
// description and every piece of text in the picture. No placeholders.
extern const std::string_view PICTURE_DESCRIPTION_PROMPT;

}  // namespace kelvo::core::prompts
