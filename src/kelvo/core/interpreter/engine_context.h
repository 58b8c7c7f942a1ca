#pragma once
// The services a conversation run works with, bound once when the engine is
// built and held here by the names the engine uses for them, so that a test
// builds a fresh engine over a temporary database and the fakes. Nothing of
// a run is kept here; the only state is the web search service, bound at
// the first search action and kept.
#include <functional>
#include <optional>
#include <string>

#include "kelvo/core/channel/outgoing_channel.h"
#include "kelvo/core/identity/identity_store.h"
#include "kelvo/core/llm/llm_gateway.h"
#include "kelvo/core/memory/memory_store.h"
#include "kelvo/core/schedules/registry.h"
#include "kelvo/core/prompts/prompt_filler.h"
#include "kelvo/core/web_search/web_search.h"

namespace kelvo::core::interpreter {

struct EngineContext {
  identity::IdentityStore& identity_manager;
  memory::MemoryStore& memory_manager;
  schedules::ScheduleRegistry& schedules_manager;
  const llm::LlmGateway& gateway;
  const prompts::PromptFiller& filler;  // format_prompt
  channel::OutgoingChannel& channel;  // every reply and the typing presence
  // Makes the web search service when the first search runs; a failure
  // there fails that search, not the engine.
  std::function<web_search::SearchClient()> bind_web_search;
  // MASTER_NUMBER as read at start: where the past-time notice goes.
  std::string master;

  std::optional<web_search::SearchClient> web_search_manager = std::nullopt;  // bound by the first search
};

}  // namespace kelvo::core::interpreter
