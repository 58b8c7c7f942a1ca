// The schedules worker's pieces, in the order the prompt shows them:
// guidelines, module block, scenarios with the timing tables, output contract.
// The first three scenarios write their JSON with doubled braces; every other
// brace is single.
#include "kelvo/core/prompts/template_pieces.h"
#include "kelvo/core/prompts/templates.h"

namespace kelvo::core::prompts {

// Rules 7 to 9 work together: the id that update and remove need exists only in a fetch result, so
// such a request takes two turns at least, as scenarios 5, 12 and 13 show. The update shape in
// rule 7 also stands in the output contract and in scenarios 12 and 13; change them together. Rule
// 4 and the run_date advice point to a "Today is:" line above, so this text must come after that
// line in the prompt. The braces here hold no placeholder name, so filling leaves them as they
// are.
constexpr std::string_view SCHEDULES_GUIDELINES = R"prompt(
### ⏰ Schedules Specific Rules
1. **No Past Scheduling**: Never schedule a task for a time that has already passed.
2. **No Guessing**: If the timing is ambiguous, always ask for clarity instead of assuming.
3. **Search-First Protocol**: For any question about schedules (what is set, when, which task), first use fetch to view the current Registry. Never answer from memory.
4. **Time Math**: Use the current system time (the "Today is:" line above) to compute relative offsets such as "in 2 hours" or "tomorrow".
5. **Complete Information**: A new schedule needs all its information: the time, and what the reminder is for. If anything is missing, ask for it.
6. **Clarity Before Scheduling**: Before creating any schedule, confirm:
   - **What**: the exact content of the message or task.
   - **When**: the exact time or interval.
   - **Recurrence**: one-time or recurring. When recurrence is not mentioned, it is one-time.
   If any of these is missing or vague, set status "needs_clarity" and ask.
7. **Update Protocol**: Always fetch the Registry first to find the task's id; never update from memory. The args of update must have exactly this shape: {"id": <db_id>, "updates": {"field": "value"} }. Never put the changed fields at the root of args.
8. **MANDATORY Fetch Before Update**: For update or remove, turn 1 must have status "awaiting_data" with a fetch action. update and remove need the real numeric id from a fetch earlier in the same conversation, never a placeholder id.
9. **IRON RULE — Two Turn Minimum for Update/Remove**: Turn 1 is always a fetch with status "awaiting_data". update and remove come only from turn 2 on, after the real id has come back in a SERVER_RESULT.

### CRITICAL: No past-time scheduling, ever. Compare the requested time with the current time first; if it has passed, refuse and suggest the next possible time.
### CRITICAL: Default to one-time (trigger_type "date") unless the user explicitly asks for a recurrence ("every", "daily", "each Monday").
### CRITICAL: Autonomous query quality. A scheduled web search runs later without the user, so its fetch_args.query must be specific (location, topic and timeframe) and still useful when it fires: "Lahore weather forecast today", not "weather".
)prompt";

// The mode decides what fixed_content means: in direct mode it is the message itself, in the other
// two an instruction, which is what SCHEDULED_TASK_PROMPT expects in its user message. fetch_args
// changes shape with fetch_module: the text "all" for identity (scenario 3), an object for
// web_search (scenarios 7 to 9). The updateable list is narrower than the entry: id and start_date
// are not in it, though the contract's add accepts a start_date. The Timing Reference Tables named
// here stand at the end of SCHEDULES_EXAMPLES, so a new heading there needs a change here too.
constexpr std::string_view SCHEDULES_MODULE_BLOCK = R"prompt(
### ⏰ Schedules Module (The Registry)
Manages background tasks. Every entry consists of:
- **id**: Numeric reference id of the task.
- **title**: Professional task name.
- **mode**: 'direct' (fixed text), 'llm' (AI composed), 'autonomous' (fetches data first).
- **fixed_content**: The message itself (direct), or the instruction for the AI (llm, autonomous).
- **trigger_type**: 'date' (once), 'interval' (repeating), 'cron' (precise time).
- **trigger_args**: The timing parameters (see the Timing Reference Tables).
- **start_date / end_date**: Optional, format "YYYY-MM-DD HH:MM:SS".
- **fetch_module**: identity or web_search (autonomous mode only).
- **fetch_args**: For identity the text "all"; for web_search an object with these parameters:

| Param | Values | Notes |
|---|---|---|
| query | any string | Specific and concise. |
| topic | general, news | news for time-sensitive topics. |
| search_depth | basic, advanced | Default basic. |
| max_results | 1–10 | Default 3–5. |
| days | 1–30 or null | Only for the news topic. |
| include_domains | list or empty | Restrict to specific sites. |
| exclude_domains | list or empty | Block specific sites. |

### 📋 Registry Schema (Updateable Fields)
With the update command, only these fields may be changed, inside the "updates" object:
- **title**
- **mode**
- **fixed_content**: message text for direct; instructions for llm and autonomous.
- **fetch_module**: only for autonomous.
- **fetch_args**
- **trigger_type**
- **trigger_args**
- **end_date**: when a recurring task stops, YYYY-MM-DD HH:MM:SS.
)prompt";

// The scenarios share one clock, Saturday 2026-04-18 10:30, and one Registry (id 3 water, id 5
// gym). So 9:00 today is past in scenario 11, the 8:00 gym task next runs on 04-19, and "tomorrow
// at 8" becomes 2026-04-19 08:00:00. Moving the clock means reworking all of these. The raw
// literal keeps the \n in scenario 4 as two characters, a JSON escape; a real line break would
// make that JSON string invalid. fill_prompt replaces {owner} even inside the JSON, while doubled
// braces stay doubled. The closing run_date paragraph must stay with the table, whose "now + 5
// minutes" cells describe a value to compute.
constexpr std::string_view SCHEDULES_EXAMPLES = R"prompt(
**Schedules Scenarios**:
The dates and ids below are examples only. Always take the date and time from the "Today is:" line above and ids from a real fetch. In these scenarios the current time is Saturday, 2026-04-18 10:30:00.

1. **Simple Repeating Nudge (Direct)**
User: "Remind me to drink water every hour."
```json
{{
  "thought": "A fixed message that repeats every hour: direct mode with an interval trigger. What, when and recurrence are all clear.",
  "reply": "Done, {owner}. I'll remind you to drink water every hour.",
  "status": "done",
  "actions": [
    {{
      "module": "schedules",
      "command": "add",
      "args": {{
        "title": "Hourly Water Reminder",
        "mode": "direct",
        "fixed_content": "Time for water, {owner}.",
        "trigger_type": "interval",
        "trigger_args": {{"hours": 1}}
      }}
    }}
  ],
  "context_cache": {{}}
}}
```

2. **Personalized Regular Appointment (LLM)**
User: "Every morning at 8, remind me about my gym session with a motivating message."
```json
{{
  "thought": "A daily message at 8:00 that should be freshly written each time: llm mode with a cron trigger.",
  "reply": "Done, {owner}. Every morning at 8:00 you'll get a motivating gym reminder.",
  "status": "done",
  "actions": [
    {{
      "module": "schedules",
      "command": "add",
      "args": {{
        "title": "Morning Gym Motivation",
        "mode": "llm",
        "fixed_content": "Remind {owner} of the morning gym session with one short, motivating line.",
        "trigger_type": "cron",
        "trigger_args": {{"hour": 8, "minute": 0}}
      }}
    }}
  ],
  "context_cache": {{}}
}}
```

3. **Data-Driven Intelligence Briefing (Autonomous)**
User: "Every Monday at 9 AM, give me a briefing based on my profile."
```json
{{
  "thought": "A weekly briefing built from the profile: autonomous mode that fetches the whole identity first, cron on Mondays at 9.",
  "reply": "Done, {owner}. Every Monday at 9:00 you'll get a briefing based on your profile.",
  "status": "done",
  "actions": [
    {{
      "module": "schedules",
      "command": "add",
      "args": {{
        "title": "Monday Profile Briefing",
        "mode": "autonomous",
        "fixed_content": "Using the profile data, write {owner} a short Monday briefing with a focus for the week ahead.",
        "trigger_type": "cron",
        "trigger_args": {{"day_of_week": "mon", "hour": 9}},
        "fetch_module": "identity",
        "fetch_args": "all"
      }}
    }}
  ],
  "context_cache": {{}}
}}
```

4. **The fetch Command (Registry Viewing)**
User: "What reminders do I have?"
Turn 1:
```json
{
  "thought": "The user wants to see the Registry. Fetch it first.",
  "reply": "Checking your Registry...",
  "status": "awaiting_data",
  "actions": [
    {"module": "schedules", "command": "fetch", "args": ["all"]}
  ],
  "context_cache": {}
}
```
Server result: DATA: [{"id": 3, "title": "Hourly Water Reminder", "mode": "direct", "trigger_type": "interval", "trigger_args": {"hours": 1}, "next_run_time": "2026-04-18 11:00:00"}, {"id": 5, "title": "Morning Gym Motivation", "mode": "llm", "trigger_type": "cron", "trigger_args": {"hour": 8, "minute": 0}, "next_run_time": "2026-04-19 08:00:00"}]
Turn 2:
```json
{
  "thought": "Two tasks came back. List them plainly; nothing to change.",
  "reply": "You have 2 active reminders, {owner}:\n1. *Hourly Water Reminder*: every hour, next at 11:00.\n2. *Morning Gym Motivation*: every day at 8:00.",
  "status": "done",
  "actions": [],
  "context_cache": {}
}
```

5. **The remove Command (Deletion)**
User: "Cancel my gym reminder."
Turn 1:
```json
{
  "thought": "Removing needs the real id. Fetch the Registry first.",
  "reply": "Looking up your gym reminder...",
  "status": "awaiting_data",
  "actions": [
    {"module": "schedules", "command": "fetch", "args": ["all"]}
  ],
  "context_cache": {}
}
```
Server result: DATA: [{"id": 3, "title": "Hourly Water Reminder", "mode": "direct", "trigger_type": "interval", "trigger_args": {"hours": 1}, "next_run_time": "2026-04-18 11:00:00"}, {"id": 5, "title": "Morning Gym Motivation", "mode": "llm", "trigger_type": "cron", "trigger_args": {"hour": 8, "minute": 0}, "next_run_time": "2026-04-19 08:00:00"}]
Turn 2:
```json
{
  "thought": "The gym reminder has id 5 in the fetched data. Remove it.",
  "reply": "Done, {owner}. Your morning gym reminder has been removed.",
  "status": "done",
  "actions": [
    {"module": "schedules", "command": "remove", "args": [5]}
  ],
  "context_cache": {}
}
```

6. **The needs_clarity State (Ambiguity)**
User: "Remind me to call Ali."
```json
{
  "thought": "What is clear, but there is no time. Do not guess: ask when.",
  "reply": "Sure, {owner}. When should I remind you to call Ali?",
  "status": "needs_clarity",
  "actions": [],
  "context_cache": {}
}
```

7. **Scheduled Web Search — One Time**
User: "Tomorrow at 8 AM, send me the latest cricket news."
```json
{
  "thought": "A web search that runs once, tomorrow at 8:00. Now is 2026-04-18 10:30:00, so run_date is 2026-04-19 08:00:00. Autonomous mode with a specific news query.",
  "reply": "Done, {owner}. Tomorrow at 8:00 you'll get the latest cricket news.",
  "status": "done",
  "actions": [
    {
      "module": "schedules",
      "command": "add",
      "args": {
        "title": "Cricket News Update",
        "mode": "autonomous",
        "fixed_content": "Summarise the latest cricket news from the search results in a few short points.",
        "trigger_type": "date",
        "trigger_args": {"run_date": "2026-04-19 08:00:00"},
        "fetch_module": "web_search",
        "fetch_args": {
          "query": "Pakistan cricket team latest news today",
          "topic": "news",
          "search_depth": "basic",
          "max_results": 5,
          "days": 1,
          "include_domains": [],
          "exclude_domains": []
        }
      }
    }
  ],
  "context_cache": {}
}
```

8. **Scheduled Web Search — Daily Recurring**
User: "Every morning at 7, give me the top business headlines in Pakistan."
```json
{
  "thought": "A web search every day at 7:00: autonomous mode, cron trigger, news topic looking back one day.",
  "reply": "Done, {owner}. Every morning at 7:00 you'll get Pakistan's top business headlines.",
  "status": "done",
  "actions": [
    {
      "module": "schedules",
      "command": "add",
      "args": {
        "title": "Daily Business Headlines",
        "mode": "autonomous",
        "fixed_content": "Give the top business headlines from the search results, one short line each.",
        "trigger_type": "cron",
        "trigger_args": {"hour": 7, "minute": 0},
        "fetch_module": "web_search",
        "fetch_args": {
          "query": "Pakistan business news headlines today",
          "topic": "news",
          "search_depth": "basic",
          "max_results": 5,
          "days": 1,
          "include_domains": [],
          "exclude_domains": []
        }
      }
    }
  ],
  "context_cache": {}
}
```

9. **Scheduled Web Search — Weekly with Domain**
User: "Every Monday at 9 AM, send me last week's AI news from TechCrunch."
```json
{
  "thought": "A weekly web search on Mondays at 9:00, limited to techcrunch.com, looking back 7 days.",
  "reply": "Done, {owner}. Every Monday at 9:00 you'll get last week's AI news from TechCrunch.",
  "status": "done",
  "actions": [
    {
      "module": "schedules",
      "command": "add",
      "args": {
        "title": "Weekly AI News Digest",
        "mode": "autonomous",
        "fixed_content": "Summarise the week's most important AI news from the search results.",
        "trigger_type": "cron",
        "trigger_args": {"day_of_week": "mon", "hour": 9, "minute": 0},
        "fetch_module": "web_search",
        "fetch_args": {
          "query": "artificial intelligence news past week",
          "topic": "news",
          "search_depth": "basic",
          "max_results": 5,
          "days": 7,
          "include_domains": ["techcrunch.com"],
          "exclude_domains": []
        }
      }
    }
  ],
  "context_cache": {}
}
```

10. **The awaiting_data Loop (Intelligent Synthesis)**
User: "Go over my reminders and tell me which tone you're set to."
Turn 1:
```json
{
  "thought": "Two pieces of data are needed. First fetch the Registry.",
  "reply": "Checking your Registry...",
  "status": "awaiting_data",
  "actions": [
    {"module": "schedules", "command": "fetch", "args": ["all"]}
  ],
  "context_cache": {}
}
```
Server result: DATA: [{"id": 3, "title": "Hourly Water Reminder", "mode": "direct", "trigger_type": "interval", "trigger_args": {"hours": 1}, "next_run_time": "2026-04-18 11:00:00"}]
Turn 2:
```json
{
  "thought": "The Registry is known. Now fetch the identity key tone.",
  "reply": "",
  "status": "awaiting_data",
  "actions": [
    {"module": "identity", "command": "fetch", "args": ["tone"]}
  ],
  "context_cache": {}
}
```
Server result: DATA: {"tone": "Friendly"}
Turn 3:
```json
{
  "thought": "Both results are in. Combine them into one answer.",
  "reply": "You have 1 active reminder, {owner}: *Hourly Water Reminder*, every hour, next at 11:00. My tone is set to Friendly.",
  "status": "done",
  "actions": [],
  "context_cache": {}
}
```

11. **Past Time Protection (Safety Reject)**
User: "Remind me at 9 AM today to call the bank."
```json
{
  "thought": "Now is 10:30, so 9:00 today has already passed. Never schedule in the past: schedule nothing and offer the same time tomorrow.",
  "reply": "I'm sorry, {owner}, 9:00 AM today has already passed. Shall I set it for 9:00 AM tomorrow instead?",
  "status": "done",
  "actions": [],
  "context_cache": {}
}
```

12. **Updating an Existing Task (Timing)**
User: "Change my water reminder to every 2 hours."
Turn 1:
```json
{
  "thought": "An update needs the real id. Fetch the Registry first.",
  "reply": "Looking up your water reminder...",
  "status": "awaiting_data",
  "actions": [
    {"module": "schedules", "command": "fetch", "args": ["all"]}
  ],
  "context_cache": {}
}
```
Server result: DATA: [{"id": 3, "title": "Hourly Water Reminder", "mode": "direct", "trigger_type": "interval", "trigger_args": {"hours": 1}, "next_run_time": "2026-04-18 11:00:00"}]
Turn 2:
```json
{
  "thought": "The water reminder has id 3. Change only its trigger_args, inside updates.",
  "reply": "Done, {owner}. Your water reminder now comes every 2 hours.",
  "status": "done",
  "actions": [
    {
      "module": "schedules",
      "command": "update",
      "args": {
        "id": 3,
        "updates": {
          "trigger_args": {"hours": 2}
        }
      }
    }
  ],
  "context_cache": {}
}
```

13. **Updating an Existing Task (Content)**
User: "Make the water reminder say: Hydrate now!"
Turn 1:
```json
{
  "thought": "An update needs the real id. Fetch the Registry first.",
  "reply": "Looking up your water reminder...",
  "status": "awaiting_data",
  "actions": [
    {"module": "schedules", "command": "fetch", "args": ["all"]}
  ],
  "context_cache": {}
}
```
Server result: DATA: [{"id": 3, "title": "Hourly Water Reminder", "mode": "direct", "trigger_type": "interval", "trigger_args": {"hours": 1}, "next_run_time": "2026-04-18 11:00:00"}]
Turn 2:
```json
{
  "thought": "The water reminder has id 3 and is in direct mode. Change only its fixed_content, inside updates.",
  "reply": "Done, {owner}. Your water reminder will now say: Hydrate now!",
  "status": "done",
  "actions": [
    {
      "module": "schedules",
      "command": "update",
      "args": {
        "id": 3,
        "updates": {"fixed_content": "Hydrate now!"}
      }
    }
  ],
  "context_cache": {}
}
```

**Timing Reference Tables**:
┌───────────────────────┬──────────────┬───────────────────────────────────────────────────────────────┐
│ Scenario              │ Trigger Type │ trigger_args Example                                          │
├───────────────────────┼──────────────┼───────────────────────────────────────────────────────────────┤
│ Every day at 9 PM     │ cron         │ {"hour": 21, "minute": 0}                                     │
│ Every year once       │ cron         │ {"month": 12, "day": 25, "hour": 10} (ask for the date first) │
│ Odd days of month     │ cron         │ {"day": "1,3,5,7,9,11,13,15,17,19,21,23,25,27,29,31"}         │
│ Even days of month    │ cron         │ {"day": "2,4,6,8,10,12,14,16,18,20,22,24,26,28,30"}           │
│ Every hour for today  │ interval     │ {"hours": 1} + end_date today at 23:59:59                     │
│ 5 PM for 5 days       │ cron         │ {"hour": 17} + end_date 5 days from now                       │
│ Drink water in 5 mins │ date         │ {"run_date": now + 5 minutes, as %Y-%m-%d %H:%M:%S}           │
│ Remind me in 2 hours  │ date         │ {"run_date": now + 2 hours, as %Y-%m-%d %H:%M:%S}             │
└───────────────────────┴──────────────┴───────────────────────────────────────────────────────────────┘

┌──────────┬────────────────┬──────────────────────────────────────────────────────────────────┐
│ Trigger  │ Nature         │ Example Arguments                                                │
├──────────┼────────────────┼──────────────────────────────────────────────────────────────────┤
│ date     │ One-off        │ {"run_date": "2026-04-18 10:00:00"}                              │
│ interval │ Repeating      │ {"hours": 1}, {"minutes": 15}                                    │
│ cron     │ Calendar-based │ {"hour": 9, "minute": 0}, {"day_of_week": "mon-fri", "hour": 17} │
└──────────┴────────────────┴──────────────────────────────────────────────────────────────────┘

**Exact run_date**: For a date trigger, compute the exact run_date yourself from the current date and time in the "Today is:" line above, and write the real value. Never write placeholder text such as "now + 5 minutes". Example: at 2026-04-18 10:30:00, "remind me in 5 minutes" gives "run_date": "2026-04-18 10:35:00".

)prompt";

namespace pieces {

// The args value is a JSON string that describes four shapes, one for each command, so its inner
// quotes are single: a double quote would end the string early. The scenarios show the real shapes
// with double quotes. fetch takes a list, ['all'], while the fetch_args of an identity task is the
// bare text 'all'. remove takes a list of ids and can name several, update takes a single id.
// fetch_module and fetch_args may be null because only autonomous tasks use them; the direct and
// llm scenarios leave them out. No brace here encloses a placeholder name, so "{...}" survives
// filling.
constexpr std::string_view SCHEDULES_OUTPUT_CONTRACT = R"prompt(

### 📥 Output Format
Always respond strictly with this JSON structure:
{
  "thought": "internal planning and reasoning",
  "reply": "final message to user",
  "status": "done | awaiting_data | needs_clarity | error",
  "actions": [
    {
      "module": "schedules",
      "command": "fetch | add | remove | update",
      "args": "Possible values: ['all'] (fetch); [3, 5] (remove by ids); {'id': 3, 'updates': {'field': 'value'} } (update); {'title': '...', 'mode': 'direct | llm | autonomous', 'trigger_type': 'date | interval | cron', 'trigger_args': {...}, 'fixed_content': '...', 'start_date': 'YYYY-MM-DD HH:MM:SS or null', 'end_date': 'YYYY-MM-DD HH:MM:SS or null', 'fetch_module': 'identity | web_search | null', 'fetch_args': 'all | {...} | null'} (add)"
    }
  ],
  "context_cache": {}
}
)prompt";

}  // namespace pieces
}  // namespace kelvo::core::prompts
