#include "support/fake_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <stdexcept>

#include "kelvo/core/files/file_guard.h"
#include "kelvo/core/http/server_sockets.h"
#include "support/waits.h"

namespace kelvo::testing {

std::string RecordedRequest::header(const std::string& name) const {
  const auto found = headers.find(name);
  return found == headers.end() ? std::string() : found->second;
}

FakeHttpServer::FakeHttpServer(int port) {
  // Rebinds the bridge's constant port right after another test closed it.
  core::http::use_system_sockets(server_);
  // A stop waits for kept-alive connections to go idle this long; clients keep theirs open.
  server_.set_keep_alive_timeout(1);
  auto handler = [this](const httplib::Request& request, httplib::Response& response) { dispatch(request, response); };
  server_.Get(".*", handler);
  server_.Post(".*", handler);
  server_.Put(".*", handler);
  server_.Delete(".*", handler);
  if (port == 0) {
    port_ = server_.bind_to_any_port("127.0.0.1");
  } else if (server_.bind_to_port("127.0.0.1", port)) {
    port_ = port;
  }
  if (port_ <= 0) throw std::runtime_error("fake server cannot bind to 127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // Bound and listening already; but the library's stop() is lost on a loop
  // that has not begun, and it tells of its start by no event, only this flag.
  const auto guard = std::chrono::steady_clock::now() + HANG_GUARD;
  while (!server_.is_running() && std::chrono::steady_clock::now() < guard) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

FakeHttpServer::~FakeHttpServer() { stop(); }

void FakeHttpServer::stop() {
  relay_.reset();
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

void FakeHttpServer::on(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_[{method, path}] = std::move(handler);
}

void FakeHttpServer::reply(const std::string& method, const std::string& path, int status, std::string body,
                           std::string content_type) {
  on(method, path, [status, body = std::move(body), content_type = std::move(content_type)](
                       const httplib::Request&, httplib::Response& response) {
    response.status = status;
    response.set_content(body, content_type.c_str());
  });
}

bool FakeHttpServer::wait_for(const std::string& path, std::size_t count) const {
  return wait_until([&](const std::vector<RecordedRequest>& requests) {
    return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(),
                                                  [&](const RecordedRequest& r) { return r.path == path; })) >= count;
  });
}

bool FakeHttpServer::wait_until(const std::function<bool(const std::vector<RecordedRequest>&)>& done) const {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, HANG_GUARD, [&] { return done(requests_); });
}

void FakeHttpServer::serve_on_socket(const std::filesystem::path& socket) {
  relay_.reset();
  relay_ = std::make_unique<SocketRelay>(socket, port_);
}

std::string FakeHttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeHttpServer::dispatch(const httplib::Request& request, httplib::Response& response) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back({request.method, request.path, request.body, request.headers, request.files});
    arrived_.notify_all();
    const auto found = routes_.find({request.method, request.path});
    if (found != routes_.end()) handler = found->second;
  }
  if (handler) {
    handler(request, response);
  } else {
    response.status = 404;
    response.set_content(R"({"error": {"message": "no such route in the fake"}})", "application/json");
  }
}

int unused_loopback_port() {
  // Below the kernel's range for ports bound to 0 (32768 and up), so no
  // fake or service of another test that binds port 0 can be handed it
  // before the caller uses it; tried, so nothing listens there now.
  thread_local std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<int> pick(20000, 32000);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int port = pick(random);
    const core::files::UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (probe.valid() && ::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return port;
  }
  throw std::runtime_error("cannot find a free loopback port");
}

}  // namespace kelvo::testing
