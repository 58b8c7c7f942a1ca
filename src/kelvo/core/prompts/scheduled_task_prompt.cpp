// The prompt of a scheduled task that the model writes when it is due.
#include "kelvo/core/prompts/templates.h"

namespace kelvo::core::prompts {

const std::string SCHEDULED_TASK_PROMPT = R"prompt(
{PERSONA_BLOCK}

### ⏰ Scheduled Task
{owner} set up this task earlier, and it is due now. Write the WhatsApp message that goes to {owner} now.
- The user message holds the task's instruction, and sometimes the data fetched for it. Follow the instruction; when data is given, base the message on it and leave out nothing important.
- Answer with the message itself in plain text: no JSON, no code fences, no notes about the task or about yourself.
- Format it for WhatsApp: *bold* with single asterisks, _italic_ with underscores, and source sites as plain domain names, never full links.
- Keep to your tone and response type.
)prompt";

}  // namespace kelvo::core::prompts
