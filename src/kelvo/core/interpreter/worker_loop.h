#pragma once
// The worker synthesis loop: the second stage of a conversation run. The
// chosen module's worker prompt drives the model for at most WORKER_TURNS
// turns. Each turn's JSON plan is parsed; "awaiting_data" runs its actions
// and feeds their results back as a SERVER_RESULT message, "done" and
// "needs_clarity" run their actions and send the reply (stored) when every
// action did what the reply says (a failed one feeds the results back
// instead), "error" sends the reply (not stored). An action refused for a
// past time ends the run: the owner got the notice from the executor, once. A web search's results switch the next turn
// to the summariser prompt, whose plain answer is stored and sent.
// One guard covers parsing a turn and acting on it: a failure there sends
// "I'm experiencing some internal complexity, Boss." and ends the run.
#include <string>

#include "kelvo/core/status/status.h"
#include "kelvo/core/interpreter/engine_context.h"

namespace kelvo::core::interpreter {

inline constexpr int WORKER_TURNS = 10;

// Failures outside the guard (prompt filling, reading the history, storing
// or sending the summary) propagate to the caller.
void run_worker_loop(EngineContext& context, const std::string& number, const std::string& user_message,
                     const std::string& module_name, const std::string& worker_template);

// Says that no model could be asked (`failure`: NoKeys, or every key
// failed): logs "Language engine unavailable: " + the notice at WARNING and
// sends the notice; nothing is stored. A Cancelled failure (the service is
// stopping) is thrown as the Error it is, so the run ends unanswered.
void answer_engine_unavailable(EngineContext& context, const std::string& number, const Status& failure);

// A reply the model wrote, kept in the memory (role "assistant") as the
// owner reads it (core/channel/outgoing_channel.h), then sent.
void store_and_send_reply(EngineContext& context, const std::string& number, const std::string& reply);

}  // namespace kelvo::core::interpreter
