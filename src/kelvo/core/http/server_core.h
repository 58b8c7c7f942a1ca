#pragma once
// What every connection of one server shares: the routes, the limits, the
// handler threads, the count of open connections, and who gives way when the
// server is full (server_fairness.h). Internal to the server's own files.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/core/http/handler_pool.h"
#include "kelvo/core/http/server.h"
#include "kelvo/core/http/server_fairness.h"

namespace kelvo::core::http {

struct ServerCore {
  ServerCore(std::vector<Route> routes, ServerLimits limits);

  // The route of that method and path. Nothing when there is none: then
  // `allow` lists the methods of that path ("" for an unknown path).
  const Route* find(std::string_view method, std::string_view path, std::string& allow) const;

  void connection_opened() { ++open_connections; }
  void connection_closed();
  // Waits until no connection is open, at most until `until`; true when none is.
  bool wait_until_drained(std::chrono::steady_clock::time_point until);

  const std::vector<Route> routes;
  const ServerLimits limits;
  HandlerPool pool;
  std::atomic<std::size_t> open_connections{0};
  // Set once stop() begins, before any thread hears of it: every answer
  // from then on closes its connection, whichever thread writes it.
  std::atomic<bool> stopping{false};
  BodyLedger bodies;

  // Guards replies from other threads against a server that is gone.
  std::mutex reply_mutex;
  bool finished = false;

 private:
  std::mutex drained_mutex_;
  std::condition_variable drained_;
};

}  // namespace kelvo::core::http
