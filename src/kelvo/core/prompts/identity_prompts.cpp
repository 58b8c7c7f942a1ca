// The identity worker's pieces, in the order the prompt shows them:
// guidelines, module block, scenarios, output contract.
#include "kelvo/core/prompts/template_pieces.h"
#include "kelvo/core/prompts/templates.h"

namespace kelvo::core::prompts {

// The four core keys are named twice in this text, in the schema and in the rule against removal,
// so a change to the set has to reach both places. The fetch rule covers changing a core key and
// adding information; a removal can rely on the entries already listed at {extra_identity}. That
// marker has the brace form which fill_placeholders replaces, and a value passed under another
// name would leave it standing in the prompt.
constexpr std::string_view IDENTITY_GUIDELINES = R"prompt(
### 🛠 Identity Specific Rules
1. **Owner Name Rule**: How the user wants to be called (a name or a nickname) is stored ONLY as the value of the key "owner". To change it or to add a nickname, update the "owner" key. Never create another key for it, such as "name" or "nickname".
2. **Fetch Before Changing**: Before you change a core key or add personal information, fetch the identity first (status "awaiting_data"; the reply may stay empty) and decide from the SERVER_RESULT which key to update or add. Never claim a change before you have made it: say that something is saved only in the answer that carries its update action.

### 📋 Core Identity Schema
These are the reserved keys with fixed purposes. NEVER create new keys for these:
- **bot_name**: What the bot is called.
- **owner**: What to call the user. Any nickname or name preference goes here ONLY.
- **tone**: How the bot communicates e.g. Professional, Friendly, Casual.
- **response_type**: How long/structured replies should be e.g. Concise, Detailed.

Any other information (age, city, hobbies, and so on) may be stored freely under a new key, as long as the new key does not duplicate the purpose of a core key.

- **Inspect Before Acting**: Before an update or add, look at the user's existing entries (currently: {extra_identity}). If a key for this kind of information already exists, update that key instead of creating a duplicate.
- **Core Key Protection**: bot_name, owner, tone and response_type can never be removed. If the user asks to remove one, refuse and explain that it is essential; it can only be updated.
)prompt";

// There is no separate command for adding: update serves both cases, which is why the first
// scenario below sends update with a key the profile does not have yet. The command names appear
// again in the scenarios and in the output contract, so a renamed command has to change in all
// three texts.
constexpr std::string_view IDENTITY_MODULE_BLOCK = R"prompt(
### 🛠 Identity Module
- **fetch**: Retrieves current profile data.
- **update**: Modifies or adds profile data.
- **remove**: Deletes specific profile keys.
)prompt";

// The first two scenarios use the same fetched profile to show opposite decisions: it has no age,
// so age is added, but it has a city, so Karachi is replaced by Lahore. Their fetch turns leave
// the reply empty, and the claim that something is saved comes only with the update action, as the
// guidelines demand. Fetch and remove take a list of keys, while update takes an object. The
// refusal has an empty action list, so nothing is changed.
constexpr std::string_view IDENTITY_EXAMPLES = R"prompt(
**Identity Scenarios**:

1. **Adding a New Key**
User: "I'm 22 years old."
Turn 1, fetch the profile first:
```json
{
  "thought": "The user shares their age. Fetch the profile to see whether an age key already exists.",
  "reply": "",
  "status": "awaiting_data",
  "actions": [
    {"module": "identity", "command": "fetch", "args": ["all"]}
  ],
  "context_cache": {}
}
```
Server result: DATA: {"bot_name": "Nova", "owner": "Boss", "tone": "Professional", "response_type": "Concise", "city": "Karachi"}
Turn 2, no age key exists, so add one:
```json
{
  "thought": "The profile has no key for age. Add the new key age.",
  "reply": "Got it, you're 22. I've saved that to your profile.",
  "status": "done",
  "actions": [
    {
      "module": "identity",
      "command": "update",
      "args": {"age": "22"}
    }
  ],
  "context_cache": {}
}
```

2. **Updating an Existing Key**
User: "I've moved to Lahore."
Turn 1, fetch the profile first:
```json
{
  "thought": "The user has a new city. Fetch the profile to find the key that holds the city.",
  "reply": "",
  "status": "awaiting_data",
  "actions": [
    {"module": "identity", "command": "fetch", "args": ["all"]}
  ],
  "context_cache": {}
}
```
Server result: DATA: {"bot_name": "Nova", "owner": "Boss", "tone": "Professional", "response_type": "Concise", "city": "Karachi"}
Turn 2, the key city exists, so replace its value:
```json
{
  "thought": "The key city already exists with the value Karachi. Update it to Lahore; do not create a second city key.",
  "reply": "Updated: your city is now Lahore.",
  "status": "done",
  "actions": [
    {
      "module": "identity",
      "command": "update",
      "args": {"city": "Lahore"}
    }
  ],
  "context_cache": {}
}
```

3. **Removing a Non-Core Key**
User: "Forget my hobby."
```json
{
  "thought": "The user's entries hold the key hobby. It is not a core key, so it can be removed.",
  "reply": "Done, I've removed your hobby from your profile.",
  "status": "done",
  "actions": [
    {"module": "identity", "command": "remove", "args": ["hobby"]}
  ],
  "context_cache": {}
}
```

4. **Attempting to Remove a Core Key (Rejected)**
User: "Forget my name."
```json
{
  "thought": "The name is stored under owner, a core key. Core keys can never be removed, only updated. Refuse and offer an update.",
  "reply": "I can't remove your name: it is an essential setting that I need in order to address you. I can change it, though. What would you like me to call you?",
  "status": "done",
  "actions": [],
  "context_cache": {}
}
```
)prompt";

namespace pieces {

// The bars separate alternatives of which an answer carries one. The description of args is a
// string here, but the scenarios send a real list or object in its place. The status values
// needs_clarity and error appear in no scenario, so this text alone tells the model of them. The
// two line breaks at the start put a blank line before the heading.
constexpr std::string_view IDENTITY_OUTPUT_CONTRACT = R"prompt(

### 📥 Output Format
Always respond strictly with this JSON structure:
{
  "thought": "internal planning and reasoning",
  "reply": "final message to user",
  "status": "done | awaiting_data | needs_clarity | error",
  "actions": [
    {
      "module": "identity",
      "command": "fetch | update | remove",
      "args": "Possible values: ['all'] (fetch all); ['key1', 'key2'] (fetch/remove specific); {'key': 'value'} (update data)"
    }
  ],
  "context_cache": {}
}
)prompt";

}  // namespace pieces
}  // namespace kelvo::core::prompts
