#pragma once
// handle_conversation: one conversation run for one message of the owner.
// It switches the typing presence on, answers the slash commands /i
// (/identity) and /s (/schedules) with a report and no model, stores the
// message, asks the router stage whether a module is needed, and answers
// directly (general chat) or hands over to the module's worker loop
// (worker_loop.h). Every reply goes to `number` through the outgoing channel.
//
// The run keeps nothing when it ends but what it stored in the memory and
// what its actions changed. Never throws: a failure outside the two parsing
// guards ends the run with an ERROR line and no further reply, but for a
// failing database, which the owner is told of (STORAGE_FAILED_MESSAGE).
// Runs must not overlap (one conversation worker calls it).
#include <string>
#include <string_view>

#include "kelvo/core/interpreter/engine_context.h"

namespace kelvo::core::interpreter {

// Whether a run answers `user_message` with a report and no model: it is
// /i, /identity, /s or /schedules in any letter case, blanks around it.
bool is_slash_command(std::string_view user_message);

// `number`: the sender as the webhook received it (the conversation's key
// and every reply's address); `user_message`: the text or the transcript.
void handle_conversation(EngineContext& context, const std::string& number, const std::string& user_message);

}  // namespace kelvo::core::interpreter
