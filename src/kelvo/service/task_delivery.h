#pragma once
// Firing one due task: its message is composed and sent to the owner.
//   direct      fixed_content as it stands;
//   llm         the model writes it: SCHEDULED_TASK_PROMPT with the persona
//               filled, fixed_content as the instruction;
//   autonomous  the data first (the whole identity profile for "identity", a
//               web search with fetch_args for "web_search"), then the model
//               writes it from the instruction and that data.
// The owner is MASTER_NUMBER, reached through the bridge; the text sent is
// stored as role "assistant" in the conversation of MASTER_NUMBER's digits,
// where a bridge that forwards bare digits files the owner's own messages,
// so that a later "thanks, done" makes sense. Nothing is sent when a step
// fails (the model's fixed failure answers are never sent as a message).
// Never throws: a failure comes back as its Status (Cancelled when the
// service is stopping and cut the exchanges short).
#include <string>

#include "kelvo/core/identity/identity_store.h"
#include "kelvo/core/llm/llm_gateway.h"
#include "kelvo/core/memory/memory_store.h"
#include "kelvo/core/schedules/job.h"
#include "kelvo/core/status/status.h"
#include "kelvo/core/prompts/prompt_filler.h"
#include "kelvo/core/web_search/web_search.h"
#include "kelvo/whatsapp/bridge_client.h"

namespace kelvo::service {

struct DeliveryServices {
  const core::identity::IdentityStore& identity;
  core::memory::MemoryStore& memory;
  const core::llm::LlmGateway& gateway;
  const core::web_search::SearchClient& web_search;
  const core::prompts::PromptFiller& filler;
  const whatsapp::BridgeClient& bridge;
  std::string master_number;
};

class TaskDelivery {
 public:
  // The services must outlive the delivery.
  explicit TaskDelivery(DeliveryServices services);

  // Ok once the message was delivered and stored, else why not.
  Status deliver(const core::schedules::Job& job) const;

 private:
  DeliveryServices services_;
};

}  // namespace kelvo::service
