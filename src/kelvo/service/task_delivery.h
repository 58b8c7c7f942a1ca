#pragma once
// How a due task reaches the owner, in the scheduler's two steps.
//   compose   the text: for "direct" fixed_content as it stands; for "llm"
//             the model writes it (SCHEDULED_TASK_PROMPT with the persona
//             filled, fixed_content as the instruction); for "autonomous"
//             the data first (the whole identity profile for "identity", a
//             web search with fetch_args for "web_search"), then the model
//             writes it from the instruction and that data. The model's
//             notices (no key, every key failed) are never a reminder.
//   send      to MASTER_NUMBER through the outgoing channel; once the bridge
//             took it or the outbox holds it, the text is stored as role
//             "assistant" in the conversation of MASTER_NUMBER's digits (where
//             a bridge that forwards bare digits files the owner's own
//             messages, so a later "thanks, done" makes sense). One the
//             outbox could not keep is noted for the owner there, so it
//             counts as handled and is not stored.
//   gave_up   the reminder is noted for the owner's next message.
// A failure is its Status (Unavailable for a party that could not be
// reached, worth trying again; Cancelled when the service is stopping); a
// failure of our own (a database one among them) throws, and the scheduler
// takes the throw for the step's failure.
#include <string>

#include "kelvo/core/channel/outgoing_channel.h"
#include "kelvo/core/identity/identity_store.h"
#include "kelvo/core/llm/llm_gateway.h"
#include "kelvo/core/memory/memory_store.h"
#include "kelvo/core/prompts/prompt_filler.h"
#include "kelvo/core/schedules/scheduler.h"
#include "kelvo/core/status/status.h"
#include "kelvo/core/web_search/web_search.h"
#include "kelvo/service/owner_notices.h"

namespace kelvo::service {

struct DeliveryServices {
  const core::identity::IdentityStore& identity;
  core::memory::MemoryStore& memory;
  const core::llm::LlmGateway& gateway;
  const core::web_search::SearchClient& web_search;
  const core::prompts::PromptFiller& filler;
  core::channel::OutgoingChannel& channel;
  OwnerNotices& notices;
  std::string master_number;
  const date::time_zone* zone;  // where the owner reads the times of missed reminders
};

class TaskDelivery {
 public:
  // The services must outlive the delivery.
  explicit TaskDelivery(DeliveryServices services);

  Result<std::string> compose(const core::schedules::Job& job) const;
  Status send(const core::schedules::Job& job, const std::string& text) const;
  void gave_up(const core::schedules::Job& job, core::time::TimePoint due) const;

  // The three steps for the scheduler.
  core::schedules::Delivery steps() const;

 private:
  DeliveryServices services_;
};

}  // namespace kelvo::service
