/*
 * Turns one task into a message for the owner and reports the outcome as an optional failure text,
 * where nothing means success. The starting text is fixed_content; "llm" has the model rewrite it,
 * and "autonomous" fetches data first and gives the model both. Each stage hands on a Step, and a
 * failed one ends the delivery before anything is sent.
 */
#include "kelvo/core/schedules/delivery.h"

#include <fmt/format.h>

#include "kelvo/core/prompts/templates.h"
#include "kelvo/core/text/json_writer.h"
#include "kelvo/core/text/unicode.h"

namespace kelvo::core::schedules {
namespace {

// What a step gave: its text, or why it failed.
struct Step {
  std::string text;
  std::optional<std::string> failure;
};

Step failed(std::string why) { return {{}, std::move(why)}; }

}  // namespace

TaskDelivery::TaskDelivery(DeliveryServices services) : services_(std::move(services)) {}

std::optional<std::string> TaskDelivery::deliver(const Job& job) const {
  // The data an autonomous task asked for, as JSON text for the model.
  auto fetch = [&]() -> Step {
    if (job.fetch_module == "identity") return {text::to_json_text(services_.identity.get_identity()), {}};
    const web_search::SearchOutcome found = services_.web_search.search(job.fetch_args);
    if (!found.error.empty()) return failed("the web search failed: " + found.error);
    if (!found.results) return failed("the web search gave no result");
    // The shape the summariser reads a search in.
    const Json& results = *found.results;
    const auto answer = results.find("answer");
    const auto hits = results.find("results");
    Json data = Json::object();
    // An answer that is absent or not a text becomes "", while the hits are passed on as found, or
    // as an empty list when absent.
    data["tavily_answer"] = answer != results.end() && answer->is_string() ? *answer : Json("");
    data["raw_results"] = hits != results.end() ? *hits : Json::array();
    return {text::to_json_text(data), {}};
  };
  auto compose = [&](const std::string& request) -> Step {
    const std::vector<schema::ChatMessage> messages = {
        {"system", services_.filler.format_prompt(prompts::SCHEDULED_TASK_PROMPT)}, {"user", request}};
    const std::optional<std::string> answer = services_.gateway.get_response_with_system(messages);
    // The gateway can report trouble as one of two fixed answer texts; without this comparison
    // they would go to the owner as the message.
    if (!answer || *answer == llm::NO_KEYS_ANSWER || *answer == llm::ALL_KEYS_FAILED_ANSWER) {
      return failed("the language model gave no message");
    }
    std::string message = text::trim(*answer);
    if (message.empty()) return failed("the language model gave an empty message");
    return {std::move(message), {}};
  };

  try {
    const std::string owner = text::keep_digits(services_.master_number);
    // Checked first, so that no search or model call is spent on a message that has no recipient.
    if (owner.empty()) return "no owner number is configured (MASTER_NUMBER)";
    Step message{job.fixed_content, {}};
    if (job.mode == "llm") {
      message = compose(job.fixed_content);
    } else if (job.mode == "autonomous") {
      const Step data = fetch();
      if (data.failure) return data.failure;
      message = compose(fmt::format("{}\n\nFETCHED DATA ({}):\n{}", job.fixed_content, *job.fetch_module, data.text));
    }
    if (message.failure) return message.failure;
    if (!services_.bridge.send_message(owner, message.text)) return "the bridge did not take the message";
    // Stored only once the bridge has taken the message, so the memory holds no message that was
    // refused.
    services_.memory.add_message(owner, "assistant", message.text);
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return "an unexpected failure";
  }
}

}  // namespace kelvo::core::schedules
