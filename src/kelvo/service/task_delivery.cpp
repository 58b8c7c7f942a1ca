#include "kelvo/service/task_delivery.h"

#include <fmt/format.h>

#include "kelvo/core/prompts/templates.h"
#include "kelvo/core/text/json_writer.h"
#include "kelvo/core/text/unicode.h"

namespace kelvo::service {

namespace text = core::text;

TaskDelivery::TaskDelivery(DeliveryServices services) : services_(std::move(services)) {}

Status TaskDelivery::deliver(const core::schedules::Job& job) const {
  // The data an autonomous task asked for, as JSON text for the model.
  auto fetch = [&]() -> Result<std::string> {
    if (job.fetch_module == "identity") return text::to_json_text(services_.identity.get_identity());
    const Result<Json> found = services_.web_search.search(job.fetch_args);
    if (found.code() == Code::Cancelled) return found.status();
    if (!found.ok()) return Status(found.code(), "the web search failed: " + found.status().message());
    // The shape the summariser reads a search in.
    const Json& results = *found;
    const auto answer = results.find("answer");
    const auto hits = results.find("results");
    Json data = Json::object();
    data["tavily_answer"] = answer != results.end() && answer->is_string() ? *answer : Json("");
    data["raw_results"] = hits != results.end() ? *hits : Json::array();
    return text::to_json_text(data);
  };
  auto compose = [&](const std::string& request) -> Result<std::string> {
    const std::vector<schema::ChatMessage> messages = {
        {"system", services_.filler.format_prompt(core::prompts::SCHEDULED_TASK_PROMPT)}, {"user", request}};
    const auto answer = services_.gateway.get_response_with_system(messages);
    if (answer.code() == Code::Cancelled) return answer.status();
    // The model's notices (no key, every key failed) are never sent as a reminder.
    if (!answer.ok() || !*answer) return Status::unavailable("the language model gave no message");
    std::string message = text::trim(**answer);
    if (message.empty()) return Status::unavailable("the language model gave an empty message");
    return message;
  };

  try {
    const std::string owner = text::keep_digits(services_.master_number);
    if (owner.empty()) return Status::invalid_input("no owner number is configured (MASTER_NUMBER)");
    Result<std::string> message = job.fixed_content;
    if (job.mode == "llm") {
      message = compose(job.fixed_content);
    } else if (job.mode == "autonomous") {
      const Result<std::string> data = fetch();
      if (!data.ok()) return data.status();
      message = compose(fmt::format("{}\n\nFETCHED DATA ({}):\n{}", job.fixed_content, *job.fetch_module, *data));
    }
    if (!message.ok()) return message.status();
    if (!services_.bridge.send_message(owner, *message)) return Status::unavailable("the bridge did not take the message");
    services_.memory.add_message(owner, "assistant", *message);
    return {};
  } catch (const Error& e) {
    return e.status();
  } catch (const std::exception& e) {
    return Status::internal(e.what());
  } catch (...) {
    return Status::internal("an unexpected failure");
  }
}

}  // namespace kelvo::service
