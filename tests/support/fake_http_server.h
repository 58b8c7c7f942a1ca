#pragma once
// A small HTTP server on 127.0.0.1 for tests: it stands in for the outside
// parties (the model provider, the search service, the messaging bridge).
// Routes can be added at any time; every request is recorded as it arrives,
// before its handler runs, and tests wait for requests rather than for time;
// an unknown route answers 404. It may also be reached on a Unix-domain
// socket (serve_on_socket). Stops and joins its thread when destroyed.
#include <httplib.h>

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/socket_relay.h"

namespace kelvo::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string body;
  httplib::Headers headers;
  httplib::MultipartFormDataMap files;  // multipart fields, by name
  std::string header(const std::string& name) const;  // "" when absent
};

class FakeHttpServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Port 0 picks a free port.
  explicit FakeHttpServer(int port = 0);
  // Stops.
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  void on(const std::string& method, const std::string& path, Handler handler);
  // Shorthand: always answer `status` with `body` of `content_type`.
  void reply(const std::string& method, const std::string& path, int status, std::string body,
             std::string content_type = "application/json");

  // Waits until `count` requests to `path` have arrived; false only after
  // HANG_GUARD.
  bool wait_for(const std::string& path, std::size_t count) const;
  // Waits until `done` holds for the requests so far (checked at each one).
  bool wait_until(const std::function<bool(const std::vector<RecordedRequest>&)>& done) const;

  // Serves the same routes on `socket` too (its folder must exist), until
  // this is destroyed or the next call.
  void serve_on_socket(const std::filesystem::path& socket);

  // Stops serving and waits for the handlers under way to return, so a
  // handler never outlives what it uses. Again, it does nothing.
  void stop();

  int port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:PORT"
  std::vector<RecordedRequest> requests() const;

 private:
  void dispatch(const httplib::Request& request, httplib::Response& response);

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  std::vector<RecordedRequest> requests_;
  std::unique_ptr<SocketRelay> relay_;  // last: it carries to the server until it is gone
};

// A loopback port that nothing listens on, outside the range the kernel
// hands out for port 0, for a service to bind or for a party that is down.
int unused_loopback_port();

}  // namespace kelvo::testing
