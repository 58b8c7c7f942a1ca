/*
 * Builds the bridge's two HTTP servers and runs a bound one on its own thread. kelvo_side_server()
 * and meta_side_server() start from one shared configuration and add routes that turn a request
 * into a call on the side and its Answer into a response. Listener::start() then binds the server
 * and hands it to a thread that accepts connections until stop(). The routes keep references to
 * the sides, so a side must outlive the server built from it.
 */
#include "kelvo/bridge/cloud/listeners.h"

#include <fmt/format.h>

#include <chrono>

#include "kelvo/bridge/cloud/signature.h"
#include "kelvo/core/http/server_sockets.h"
#include "kelvo/routes/webhook_routes.h"
#include "kelvo/service/connection_pool.h"

namespace kelvo::bridge::cloud {
namespace {

constexpr std::size_t KELVO_SIDE_THREADS = 8;
constexpr std::size_t META_SIDE_THREADS = 16;
constexpr time_t READ_WRITE_TIMEOUT_SECONDS = 10;
// An idle kept-alive connection is closed after this; a stop waits for them (as the service's).
constexpr time_t KEEP_ALIVE_SECONDS = 2;
constexpr std::size_t KEEP_ALIVE_REQUESTS = 10'000;

void respond(httplib::Response& response, const Answer& answer) {
  response.status = answer.status;
  response.set_content(answer.body, answer.content_type.c_str());
}

void respond_detail(httplib::Response& response, int status, const char* detail) {
  respond(response, json_answer(status, Json{{"detail", detail}}));
}

// The whole body, or nothing once it grows past `limit` (reading stops there).
std::optional<std::string> read_up_to(const httplib::ContentReader& reader, std::size_t limit) {
  // The size is checked before a piece is appended, so `body` never holds more than `limit` bytes.
  // With a limit of 10, pieces of 6 and 4 bytes pass, while 6 and 5 stop the reading at the second
  // piece.
  std::string body;
  const bool whole = reader([&](const char* data, size_t length) {
    if (body.size() + length > limit) return false;
    body.append(data, length);
    return true;
  });
  if (!whole) return std::nullopt;
  return body;
}

std::unique_ptr<httplib::Server> configured(std::size_t threads, std::size_t max_body_bytes) {
  auto server = std::make_unique<httplib::Server>();
  core::http::use_system_sockets(*server);
  // The library calls this when it starts listening and owns the queue it gets, hence the plain
  // `new`.
  server->new_task_queue = [threads] { return new service::ConnectionPool(threads); };
  server->set_read_timeout(READ_WRITE_TIMEOUT_SECONDS, 0);
  server->set_write_timeout(READ_WRITE_TIMEOUT_SECONDS, 0);
  server->set_keep_alive_timeout(KEEP_ALIVE_SECONDS);
  server->set_keep_alive_max_count(KEEP_ALIVE_REQUESTS);
  server->set_payload_max_length(max_body_bytes);
  // The exception is left unnamed because the caller gets the same fixed detail whatever was
  // thrown.
  server->set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
    respond_detail(response, 500, "Internal Server Error");
  });
  return server;
}

// POST `path` with a body of at most `limit` bytes, given to `answer` whole.
template <class Answerer>
void post_route(httplib::Server& server, const std::string& path, std::size_t limit, bool loopback_only, Answerer answer) {
  // The copies let the handler outlive this call; what `answer` itself captured by reference stays
  // a reference. Taking a ContentReader leaves the body unread until the handler asks for it, so
  // the 403 below comes before any of it is read.
  server.Post(path, [=](const httplib::Request& request, httplib::Response& response, const httplib::ContentReader& reader) {
    if (loopback_only && !routes::is_loopback_peer(request.remote_addr)) return respond_detail(response, 403, "Forbidden");
    const auto body = read_up_to(reader, limit);
    if (!body) return respond_detail(response, 413, "Request body too large");
    respond(response, answer(request, *body));
  });
}

}  // namespace

Listener::Listener(std::unique_ptr<httplib::Server> server, int port) : server_(std::move(server)), port_(port) {
  // Started in the body, once server_ and port_ are set, because the new thread uses server_ at
  // once.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

Listener::~Listener() { stop(); }

Result<std::unique_ptr<Listener>> Listener::start(std::unique_ptr<httplib::Server> server, const std::string& host, int port) {
  // Both ways of binding are brought to one form, the real port or -1: 0 gives the port the system
  // chose, while a fixed 8080 gives 8080 when it binds and -1 when it does not.
  const int bound = port == 0 ? server->bind_to_any_port(host) : (server->bind_to_port(host, port) ? port : -1);
  if (bound <= 0) {
    return Status::io_error(fmt::format("cannot listen on {}:{}: the port is in use or the address is not available here", host, port));
  }
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<Listener>(new Listener(std::move(server), bound));
}

void Listener::stop() {
  // After a first stop the thread is joined, so a second call, such as the destructor's, returns
  // here.
  if (!thread_.joinable()) return;
  // A stop before the loop has begun would be lost: the library says so by no event, only this flag.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The time limit keeps a loop that never reports itself running from holding the caller in this
  // wait.
  while (!server_->is_running() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  server_->stop();
  // The thread uses server_, so it must have ended before the members are destroyed.
  thread_.join();
}

std::unique_ptr<httplib::Server> kelvo_side_server(const KelvoSide& side) {
  auto server = configured(KELVO_SIDE_THREADS, MAX_KELVO_BODY_BYTES);
  post_route(*server, "/send", MAX_KELVO_BODY_BYTES, true,
             [&side](const httplib::Request&, const std::string& body) { return side.send(body); });
  post_route(*server, "/presence", MAX_KELVO_BODY_BYTES, true,
             [&side](const httplib::Request&, const std::string& body) { return side.presence(body); });
  return server;
}

std::unique_ptr<httplib::Server> meta_side_server(MetaSide& side) {
  auto server = configured(META_SIDE_THREADS, MAX_WEBHOOK_BODY_BYTES);
  const std::string path(WEBHOOK_PATH);
  server->Get(path, [&side](const httplib::Request& request, httplib::Response& response) {
    // A parameter missing from the query comes as an empty string, which verify() refuses like a
    // wrong one.
    respond(response, side.verify(request.get_param_value("hub.mode"), request.get_param_value("hub.verify_token"),
                                  request.get_param_value("hub.challenge")));
  });
  post_route(*server, path, MAX_WEBHOOK_BODY_BYTES, false, [&side](const httplib::Request& request, const std::string& body) {
    // A missing header also comes as an empty string, which event() answers as an unsigned post.
    return side.event(request.get_header_value(std::string(SIGNATURE_HEADER)), body);
  });
  return server;
}

}  // namespace kelvo::bridge::cloud
