/*
 * Wires real services together over one temporary database; they hold references to each other, so
 * the members' declaration order decides what exists when the next is built.
 */
#include "support/engine_world.h"

namespace kelvo::testing {

EngineWorld::EngineWorld(const Parties& parties)
    : database(core::storage::database_file(home.path())),
      identity(database),
      memory(database, 20),
      clock("2026-04-18 10:30:00", parties.zone),
      registry(database, parties.zone, clock),
      gateway(http, parties.keys, "test-model", "whisper", parties.model_url, parties.timeouts),
      filler(identity, parties.zone, clock),
      bridge(http, parties.bridge_port, parties.bridge_timeouts),
      notices(database, identity, parties.master, clock),
      channel(database, bridge, notices, clock),
      context{identity, memory, registry, gateway, filler, channel,
              [this, url = parties.tavily_url] {
                // The URL is captured by copy because `parties` may be gone when a search client
                // is made.
                return core::web_search::SearchClient(http, "tvly-test-key-000001", url);
              },
              parties.master} {}

}  // namespace kelvo::testing
