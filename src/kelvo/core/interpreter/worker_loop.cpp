#include "kelvo/core/interpreter/worker_loop.h"

#include <fmt/format.h>

#include <vector>

#include "kelvo/core/interpreter/action_executor.h"
#include "kelvo/core/interpreter/clean_json.h"
#include "kelvo/core/logging/log.h"
#include "kelvo/core/prompts/messages.h"
#include "kelvo/core/prompts/templates.h"
#include "kelvo/core/text/json_reader.h"
#include "kelvo/core/text/json_writer.h"
#include "kelvo/schema/ai_response.h"
#include "kelvo/schema/members.h"

namespace kelvo::core::interpreter {
namespace {

using schema::ChatMessage;
using ModelAnswer = Result<std::optional<std::string>>;

constexpr std::string_view DATA_PREFIX = "DATA: ";

// The search data of a web search turn in the form the summariser reads; nothing when unreadable.
std::optional<std::string> web_search_synthesis(const std::string& user_message, const std::string& first_result) {
  std::string payload = first_result;
  for (size_t at = payload.find(DATA_PREFIX); at != std::string::npos; at = payload.find(DATA_PREFIX, at)) {
    payload.erase(at, DATA_PREFIX.size());
  }
  const std::optional<Json> raw_data = text::try_read_json(payload);
  if (!raw_data || !raw_data->is_object()) return std::nullopt;
  Json synthesis = Json::object();
  synthesis["original_query"] = user_message;
  synthesis["tavily_answer"] = raw_data->contains("answer") ? (*raw_data)["answer"] : Json("");
  synthesis["raw_results"] = raw_data->contains("results") ? (*raw_data)["results"] : Json::array();
  return text::to_json_text(synthesis);
}

std::string plain_synthesis(const std::vector<std::string>& results) {
  std::string joined;
  for (size_t i = 0; i < results.size(); ++i) joined += (i == 0 ? "" : "\n") + results[i];
  return joined;
}

bool mentions_url(const std::vector<std::string>& results) {
  for (const auto& result : results) {
    if (result.find("\"url\"") != std::string::npos) return true;
  }
  return false;
}

// The reply and thought that stand for a model that could not be asked.
std::pair<const std::string&, const std::string&> unavailable_notice(const Status& failure) {
  if (failure.code() == Code::NoKeys) return {prompts::NO_KEYS_REPLY, prompts::NO_KEYS_THOUGHT};
  return {prompts::ALL_KEYS_FAILED_REPLY, prompts::ALL_KEYS_FAILED_THOUGHT};
}

// A stop that cancelled the model's exchange ends the run at once, unanswered.
void end_if_cancelled(const ModelAnswer& answer) {
  if (answer.code() == Code::Cancelled) throw Error(answer.status());
}

// The plan of a turn whose model could not be asked: an error with the notice,
// so it ends the run through the error status like any other.
schema::AIResponse unavailable_plan(const Status& failure) {
  const auto [reply, thought] = unavailable_notice(failure);
  schema::AIResponse plan;
  plan.thought = thought;
  plan.reply = reply;
  plan.status = schema::Status::ERROR;
  return plan;
}

schema::AIResponse parse_plan(const std::optional<std::string>& raw_worker_res) {
  if (!raw_worker_res) throw std::runtime_error("the model gave no answer (its message had no content)");
  return schema::AIResponse::from_json(text::read_json(clean_json_response(*raw_worker_res)));
}

// How one parsed turn ended the run, or that the loop goes on.
enum class TurnEnd { NextTurn, RunEnded };

class WorkerLoop {
 public:
  WorkerLoop(EngineContext& context, const std::string& number, const std::string& user_message,
             const std::string& module_name, const std::string& worker_template)
      : context_(context),
        number_(number),
        user_message_(user_message),
        module_name_(module_name),
        worker_template_(worker_template) {}

  void run() {
    for (int turn = 0; turn < WORKER_TURNS; ++turn) {
      logging::info(fmt::format("Turn {}/{}: Processing logic...", turn + 1, WORKER_TURNS));
      const bool summarizing = summarizer_is_due();
      if (summarizing) logging::info("Switching to WEB_SEARCH_SUMMARIZER_PROMPT...");
      const std::string& current_template = summarizing ? prompts::WEB_SEARCH_SUMMARIZER_PROMPT : worker_template_;

      std::vector<ChatMessage> full_history = {{"system", context_.filler.format_prompt(current_template)}};
      for (auto& message : context_.memory_manager.get_history(number_)) full_history.push_back(std::move(message));
      full_history.insert(full_history.end(), internal_history_.begin(), internal_history_.end());
      const ModelAnswer raw_worker_res = context_.gateway.get_response_with_system(full_history);
      end_if_cancelled(raw_worker_res);

      if (summarizing) {
        deliver_summary(raw_worker_res);
        return;
      }
      if (worker_turn(raw_worker_res, turn) == TurnEnd::RunEnded) return;
    }
    logging::warning("Synthesis loop timed out (10 turns).");
    send(prompts::COMPLEX_TASK_MESSAGE);
  }

 private:
  // The turn after a server result that carries web search data.
  bool summarizer_is_due() const {
    if (module_name_ != "web_search" || internal_history_.empty()) return false;
    const std::string& last_msg = internal_history_.back().content;
    return last_msg.find("SERVER_RESULT") != std::string::npos && last_msg.find("\"raw_results\"") != std::string::npos;
  }

  void deliver_summary(const ModelAnswer& answer) {
    // The gateway's failure is a notice for the owner, not a summary to keep.
    if (!answer.ok()) return answer_engine_unavailable(context_, number_, answer.status());
    const std::optional<std::string>& summary = *answer;
    if (!summary) throw std::runtime_error("the summariser gave no answer");
    logging::info("Summarizer response received (Plain Text).");
    store_and_send_reply(context_, number_, *summary);
    logging::success("Search summary delivered successfully.");
  }

  TurnEnd worker_turn(const ModelAnswer& raw_worker_res, int turn) {
    try {
      const schema::AIResponse ai_res =
          raw_worker_res.ok() ? parse_plan(*raw_worker_res) : unavailable_plan(raw_worker_res.status());
      logging::info(fmt::format("Worker Status: {} | Thought: {}", schema::status_value(ai_res.status),
                                logging::quoted_or_none(ai_res.thought)));
      switch (ai_res.status) {
        case schema::Status::AWAITING_DATA: return awaiting_data(ai_res, **raw_worker_res);
        case schema::Status::DONE:
        case schema::Status::NEEDS_CLARITY: return final_answer(ai_res, **raw_worker_res);
        case schema::Status::ERROR:
          logging::error("Worker reported an error status: " + logging::quoted_or_none(ai_res.reply));
          // The worker's own words, or the fixed notice of a model that could not be asked.
          send(ai_res.reply.value_or(""), raw_worker_res.ok() ? channel::Author::Model : channel::Author::Kelvo);
          return TurnEnd::RunEnded;
      }
      return TurnEnd::NextTurn;
    } catch (const std::exception& e) {
      logging::error(fmt::format("Worker Logic/Parsing Error: {} | Turn: {}", e.what(), turn + 1));
      logging::debug("Raw Worker Output: " +
                     logging::quoted_or_none(raw_worker_res.ok() ? *raw_worker_res : std::optional<std::string>()));
      send("I'm experiencing some internal complexity, Boss.");
      return TurnEnd::RunEnded;
    }
  }

  TurnEnd awaiting_data(const schema::AIResponse& ai_res, const std::string& raw_worker_res) {
    if (ai_res.reply && !ai_res.reply->empty()) {
      logging::debug("Sending interim reply: " + logging::quoted(*ai_res.reply, logging::QUOTED_MODEL_ANSWER));
      send(*ai_res.reply, channel::Author::Model);
    }
    const ActionsRun run = run_actions(ai_res);
    if (run.past_time) return TurnEnd::RunEnded;  // the executor told the owner, once
    feed_back(run.results, raw_worker_res);
    return TurnEnd::NextTurn;
  }

  // A final answer is sent only when its actions did what it says: a past
  // time refused ends the run (the owner was told once), and a failed action
  // sends the results back to the model for another turn instead.
  TurnEnd final_answer(const schema::AIResponse& ai_res, const std::string& raw_worker_res) {
    const ActionsRun run = run_actions(ai_res);
    if (run.past_time) return TurnEnd::RunEnded;
    if (run.failed) {
      logging::warning("An action of the final answer failed; its results go back to the model");
      feed_back(run.results, raw_worker_res);
      return TurnEnd::NextTurn;
    }
    store_and_send_reply(context_, number_, ai_res.reply.value_or(""));
    logging::success("Final response delivered via " + module_name_ + " Worker.");
    return TurnEnd::RunEnded;
  }

  struct ActionsRun {
    std::vector<std::string> results;
    bool past_time = false;  // the run stopped at an action a past time refused
    bool failed = false;     // an action gave an "ERROR: " result
  };

  // The plan's actions in order, up to the first one a past time refused.
  ActionsRun run_actions(const schema::AIResponse& ai_res) {
    ActionsRun run;
    for (const schema::Action& action : ai_res.actions) {
      ActionResult result = execute_action(context_, schema::to_map(action), allowance_);
      if (result.kind == ActionResult::Kind::PastTime) {
        run.past_time = true;
        break;
      }
      run.failed = run.failed || result.kind == ActionResult::Kind::Error;
      run.results.push_back(std::move(result.text));
    }
    return run;
  }

  // The turn and its results as the next turn reads them (SERVER_RESULT).
  void feed_back(const std::vector<std::string>& results, const std::string& raw_worker_res) {
    std::optional<std::string> synthesis_msg;
    if (module_name_ == "web_search" && mentions_url(results)) {
      synthesis_msg = web_search_synthesis(user_message_, results.front());
    }
    internal_history_.push_back({"assistant", raw_worker_res});
    internal_history_.push_back(
        {"user", "SERVER_RESULT:\n" + synthesis_msg.value_or(plain_synthesis(results)) +
                     "\nPlease synthesize the final answer for Boss."});
  }

  void send(const std::string& text, channel::Author author = channel::Author::Kelvo) {
    context_.channel.send_message(number_, {text, author});
  }

  EngineContext& context_;
  const std::string& number_;
  const std::string& user_message_;
  const std::string& module_name_;
  const std::string& worker_template_;
  // The worker's own turns and the server results, in this run only.
  std::vector<ChatMessage> internal_history_;
  TaskAllowance allowance_;  // over every turn of the run
};

}  // namespace

void answer_engine_unavailable(EngineContext& context, const std::string& number, const Status& failure) {
  if (failure.code() == Code::Cancelled) throw Error(failure);
  const std::string& reply = unavailable_notice(failure).first;
  logging::warning("Language engine unavailable: " + reply);
  context.channel.send_message(number, {reply, channel::Author::Kelvo});
}

void store_and_send_reply(EngineContext& context, const std::string& number, const std::string& reply) {
  const channel::OwnerText shown(reply, channel::Author::Model);
  context.memory_manager.add_message(number, "assistant", shown.text());
  context.channel.send_message(number, shown);
}

void run_worker_loop(EngineContext& context, const std::string& number, const std::string& user_message,
                     const std::string& module_name, const std::string& worker_template) {
  WorkerLoop(context, number, user_message, module_name, worker_template).run();
}

}  // namespace kelvo::core::interpreter
