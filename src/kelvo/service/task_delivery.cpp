/*
 * Produces the text of a due task and sends it to the owner, as callbacks that steps() hands to
 * the scheduler. compose() and send() do not call each other: the text travels between them
 * through the scheduler. Both reduce the owner's number to its digits, and a reminder that fails
 * for good ends in gave_up(), which reports it to health and stores a notice.
 */
#include "kelvo/service/task_delivery.h"

#include <fmt/format.h>

#include "kelvo/core/prompts/templates.h"
#include "kelvo/core/text/json_writer.h"
#include "kelvo/core/text/unicode.h"

namespace kelvo::service {
namespace {

namespace text = core::text;
using core::schedules::Job;

}  // namespace

TaskDelivery::TaskDelivery(DeliveryServices services) : services_(std::move(services)) {}

Result<std::string> TaskDelivery::compose(const Job& job) const {
  // The data an autonomous task asked for, as JSON text for the model.
  auto fetch = [&]() -> Result<std::string> {
    // Any other module name falls through to the web search.
    if (job.fetch_module == "identity") return text::to_json_text(services_.identity.get_identity());
    const Result<Json> found = services_.web_search.search(job.fetch_args);
    // Cancellation keeps its own code instead of becoming Unavailable, so the scheduler can tell a
    // stopping service from a failed search.
    if (found.code() == Code::Cancelled) return found.status();
    if (!found.ok()) return Status::unavailable("the web search failed: " + found.status().message());
    // The shape the summariser reads a search in.
    const Json& results = *found;
    const auto answer = results.find("answer");
    const auto hits = results.find("results");
    Json data = Json::object();
    // An answer that is missing or null becomes "", and missing results become an empty array, so
    // the model sees both keys whatever the search returned.
    data["tavily_answer"] = answer != results.end() && answer->is_string() ? *answer : Json("");
    data["raw_results"] = hits != results.end() ? *hits : Json::array();
    return text::to_json_text(data);
  };
  auto write = [&](const std::string& request) -> Result<std::string> {
    const std::vector<schema::ChatMessage> messages = {
        {"system", services_.filler.format_prompt(core::prompts::SCHEDULED_TASK_PROMPT)}, {"user", request}};
    const auto answer = services_.gateway.get_response_with_system(messages);
    if (answer.code() == Code::Cancelled) return answer.status();
    // Two checks: the call may fail, or succeed while holding no answer.
    if (!answer.ok() || !*answer) return Status::unavailable("the language model gave no message");
    std::string message = text::trim(**answer);
    // A reply of only whitespace, such as " \n", trims to nothing and counts as a failure, so no
    // blank reminder goes out.
    if (message.empty()) return Status::unavailable("the language model gave an empty message");
    return message;
  };
  // Tested before the search and the model are called, as their work would be wasted with nobody
  // to send to.
  if (text::keep_digits(services_.master_number).empty()) {
    return Status::invalid_input("no owner number is configured (MASTER_NUMBER)");
  }
  if (job.mode == "llm") return write(job.fixed_content);
  // Modes other than "llm" and "autonomous" end here, with the text neither trimmed nor changed.
  if (job.mode != "autonomous") return job.fixed_content;
  const Result<std::string> data = fetch();
  if (!data.ok()) return data.status();
  // Needs fetch_module to be set, which an autonomous job must carry.
  return write(fmt::format("{}\n\nFETCHED DATA ({}):\n{}", job.fixed_content, *job.fetch_module, *data));
}

Status TaskDelivery::send(const Job& job, const std::string& message) const {
  using core::channel::Handed;
  const std::string owner = text::keep_digits(services_.master_number);
  // A composed reminder is the model's text; a direct one goes as it was set.
  const core::channel::OwnerText shown(
      message, job.mode == "direct" ? core::channel::Author::Kelvo : core::channel::Author::Model);
  switch (services_.channel.send_message(owner, shown)) {
    case Handed::Delivered:
    // Stores the text as OwnerText shows it, not the raw message, so the conversation matches what
    // was sent.
    case Handed::Queued: services_.memory.add_message(owner, "assistant", shown.text()); return {};
    case Handed::NotKept: return {};
    case Handed::Cancelled: return Status::cancelled("the service is stopping");
  }
  return {};
}

void TaskDelivery::gave_up(const Job& job, core::time::TimePoint due) const {
  missed();  // first: counted even when the note cannot be stored
  services_.notices.add_missed(job.title, core::schedules::format_time(due, services_.zone));
}

void TaskDelivery::missed() const {
  // Health is optional: with a null pointer the event is simply not reported.
  if (services_.health != nullptr) services_.health->happened(health::Event::MissedReminder);
}

// The callbacks capture this, so the TaskDelivery must outlive the scheduler that holds them. The
// last one reports a miss to health without storing a notice, unlike gave_up().
core::schedules::Delivery TaskDelivery::steps() const {
  return {[this](const Job& job) { return compose(job); },
          [this](const Job& job, const std::string& message) { return send(job, message); },
          [this](const Job& job, core::time::TimePoint due, const Status&) { gave_up(job, due); },
          [this](const Job&, core::time::TimePoint) { missed(); }};
}

}  // namespace kelvo::service
