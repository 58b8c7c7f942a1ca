#pragma once
// The two sides of the bridge bound to listeners (cpp-httplib, as the
// service's today; the answers are the sides' own functions):
//   Kelvo's side: POST /send and /presence, loopback callers only (403
//     otherwise, nothing read), bodies up to MAX_KELVO_BODY_BYTES (413);
//   Meta's side: GET and POST WEBHOOK_PATH from anyone (the owner's proxy
//     or tunnel), bodies up to MAX_WEBHOOK_BODY_BYTES (413).
// Each has a fixed number of threads, TCP_NODELAY, a read and write time-out
// and no SO_REUSEPORT (a taken port is an error). A handler's exception is a
// 500 without its text. Never throws.
#include <httplib.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "kelvo/bridge/cloud/kelvo_side.h"
#include "kelvo/bridge/cloud/meta_side.h"
#include "kelvo/core/status/status.h"

namespace kelvo::bridge::cloud {

// A bound server answering on a thread of its own until stop().
class Listener {
 public:
  // Binds host:port (0: any free port); IoError saying why it cannot.
  static Result<std::unique_ptr<Listener>> start(std::unique_ptr<httplib::Server> server, const std::string& host, int port);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int port() const { return port_; }
  // Closes the listener; answers under way are finished first.
  void stop();

 private:
  Listener(std::unique_ptr<httplib::Server> server, int port);

  std::unique_ptr<httplib::Server> server_;
  int port_;
  std::thread thread_;
};

std::unique_ptr<httplib::Server> kelvo_side_server(const KelvoSide& side);
std::unique_ptr<httplib::Server> meta_side_server(MetaSide& side);

}  // namespace kelvo::bridge::cloud
