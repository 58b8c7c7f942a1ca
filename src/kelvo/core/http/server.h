#pragma once
// The HTTP/1.1 server of `kelvo serve`. A few I/O threads serve every
// connection (none holds a thread of its own), with these limits:
//  - a request head arrives whole within HEAD_DEADLINE of its first byte (of
//    the connection's opening, for its first request), else the connection
//    is closed without an answer; more than MAX_HEADER_BYTES or
//    MAX_HEADER_LINES is 431, and closed;
//  - a body arrives within body_deadline() of its head, else it is closed
//    without an answer; a body over the route's maximum is refused (413) as
//    soon as its length says so (a chunked one once that much arrived);
//  - the bodies of requests not yet answered hold at most
//    MAX_BODY_BYTES_IN_FLIGHT of memory together, counted as their bytes
//    arrive (a declared length takes nothing; a body's room doubles as it
//    grows). Bytes that would go beyond first cut the request holding the
//    most unfinished body bytes (its body still arriving): it is closed
//    without an answer. When that is the request the bytes belong to, it
//    gets the route's busy answer instead, and is closed. Bodies already
//    whole stay until their answer, and bodies of up to 64 KiB (at the
//    defaults) are never cut: together they hold at most half of it. So a
//    small request from a newcomer fits unless whole bodies fill it all;
//  - at most MAX_CONNECTIONS are open. A newcomer beyond takes the place of
//    another, closed at once without an answer, chosen in this order: one
//    lingering after an answer that closes it; the one idle longest after
//    an answer (kept alive); the one whose request has been arriving
//    longest, head or body (a head under its deadline counts as a request
//    under way, and a new connection's first request is under way from its
//    opening, so a flood of slow heads or of silent connections gives way
//    oldest first); the one whose answer has waited longest to be read.
//    Never one whose request is with its handler: when every connection's
//    is, the newcomer is closed at once. A newcomer at the cap is let in
//    once the one it replaces is closed, and the next is accepted then. A
//    WARNING when the cap is first reached, then at most one a minute;
//  - a kept-alive connection idle for IDLE_TIMEOUT is closed; answers carry
//    no Keep-Alive hint;
//  - pipelined requests are answered in order, one at a time;
//  - no Content-Length and no Transfer-Encoding is an empty body; a second or
//    malformed Content-Length, or a Transfer-Encoding that is not "chunked"
//    alone, is 400 (501 for a coding before "chunked"), and closed;
//  - a known path with a wrong method is 405 with Allow; an unknown one 404.
// The server's own answers are JSON {"detail":"..."}. Connection tokens are
// compared without regard to case; "Expect: 100-continue" is answered once
// the head passed its checks. It never throws from a thread and never
// lets a handler's exception out (500). Each route first sees the head alone
// (check_head), so a refused caller has nothing of its body read.
// One server may listen on TCP and on a Unix-domain socket at once, with the
// same routes and limits; the head says which a request came by.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::core::http {

inline constexpr std::chrono::seconds HEAD_DEADLINE{10};
inline constexpr std::size_t MAX_HEADER_BYTES = std::size_t{64} << 10;
inline constexpr std::size_t MAX_HEADER_LINES = 100;
// The body rule: BODY_BASE_DEADLINE plus the time the body takes at
// MIN_BODY_BYTES_PER_SECOND, so 10 s for a small body and 60 s for 32 MiB.
// A chunked body (length unknown) gets the time of its route's maximum.
inline constexpr std::chrono::seconds BODY_BASE_DEADLINE{10};
inline constexpr std::uint64_t MIN_BODY_BYTES_PER_SECOND = (32u << 20) / 50;
inline constexpr std::size_t MAX_CONNECTIONS = 2048;
inline constexpr std::chrono::seconds IDLE_TIMEOUT{30};
// Memory of the bodies held by requests not yet answered, all connections
// together (the rule above says who gives way beyond).
inline constexpr std::uint64_t MAX_BODY_BYTES_IN_FLIGHT = 256u << 20;
// Handlers that may block (Dispatch::Blocking) run on this many threads;
// this many more wait their turn, and one beyond gets the busy answer.
inline constexpr std::size_t BLOCKING_THREADS = 4;
inline constexpr std::size_t BLOCKING_QUEUE = 64;

// The deadline of a body of `length` bytes (none: chunked, up to `max_bytes`).
std::chrono::milliseconds body_deadline(std::optional<std::uint64_t> length, std::uint64_t max_bytes,
                                        std::chrono::milliseconds base = BODY_BASE_DEADLINE);

struct Field {
  std::string name;
  std::string value;
};

// How a request reached the server: a TCP connection, or its Unix-domain
// socket (whose folder's mode decides who may connect).
enum class Transport { Tcp, Local };

struct RequestHead {
  std::string method;
  std::string target;  // as sent
  std::string path;    // the target up to "?"
  Transport transport = Transport::Tcp;
  // The TCP peer's numeric address: "127.0.0.1", "::1", "::ffff:10.0.0.5";
  // "" over the Unix-domain socket.
  std::string peer;
  std::vector<Field> fields;
  std::optional<std::uint64_t> content_length;
  bool chunked = false;
  // The value of the first field of that name (any case); "" when absent.
  std::string_view field(std::string_view name) const;
};

struct ServerRequest {
  RequestHead head;
  std::string body;
};

struct ServerAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<Field> fields = {};  // more header fields
};

// The one answer of one request. Callable once, from any thread, at any
// time while the server exists (later calls do nothing); dropped without
// being called, it answers 500. Answering a connection that is gone, or a
// server that is being destroyed, does nothing. A holder of replies ends
// before the server does: the connection it keeps belongs to the server.
class Reply {
 public:
  explicit Reply(std::function<void(ServerAnswer)> deliver);
  ~Reply();
  Reply(Reply&&) noexcept;
  Reply& operator=(Reply&&) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  void operator()(ServerAnswer answer);

 private:
  std::function<void(ServerAnswer)> deliver_;
};

// Inline handlers run on an I/O thread and must not block; Blocking ones
// (a transcription that takes minutes) run on the handler threads.
enum class Dispatch { Inline, Blocking };

struct Route {
  std::string method;
  std::string path;
  std::uint64_t max_body_bytes = 0;
  // Called once the head is read, before any of the body: an answer here is
  // sent at once (and the connection closed when a body was announced).
  std::function<std::optional<ServerAnswer>(const RequestHead&)> check_head;
  std::function<void(ServerRequest, Reply)> handle;
  Dispatch dispatch = Dispatch::Inline;
  ServerAnswer too_large{413, R"({"detail":"Request body too large"})"};
  ServerAnswer busy{503, R"({"detail":"Service Unavailable"})"};
};

// A handler that answers before it returns.
std::function<void(ServerRequest, Reply)> answer_at_once(std::function<ServerAnswer(const ServerRequest&)> answer);

// The limits a server keeps; the defaults are the constants above. Tests
// shorten the deadlines and the caps; the service never changes them.
struct ServerLimits {
  std::chrono::milliseconds head_deadline = HEAD_DEADLINE;
  std::chrono::milliseconds body_base_deadline = BODY_BASE_DEADLINE;
  std::chrono::milliseconds idle_timeout = IDLE_TIMEOUT;
  std::size_t max_connections = MAX_CONNECTIONS;
  std::uint64_t max_body_bytes_in_flight = MAX_BODY_BYTES_IN_FLIGHT;
  std::size_t blocking_threads = BLOCKING_THREADS;
  std::size_t blocking_queue = BLOCKING_QUEUE;
};

class Server {
 public:
  explicit Server(std::vector<Route> routes, ServerLimits limits = {});
  // Stops at once (no grace) if still serving, then waits for the handlers
  // still running on the handler threads.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds host:port (port 0: any free one) and starts serving. Raises the
  // soft limit of open files to make room for the connections. Returns why
  // it cannot (the port is in use, the address is not here); never throws.
  // Called at most once, before or after start_local().
  std::optional<std::string> start(const std::string& host, int port);
  int port() const;

  // Binds a Unix-domain socket at `socket_path` and serves the same routes
  // there (besides or instead of TCP). A socket left at that path by an
  // earlier process is removed first; anything else there is refused. The
  // socket file gets mode 0600 before it accepts, and is removed at stop()
  // (unless another file took its place meanwhile). Returns why it cannot
  // (a path too long for a socket, a folder missing); never throws. Called
  // at most once.
  std::optional<std::string> start_local(const std::filesystem::path& socket_path);

  // Closes the listener at once (no new connections), closes idle
  // connections, and lets requests under way be answered (their connections
  // then close) for up to `grace`; then closes whatever is left, so a reply
  // after that goes nowhere. Returns once the I/O threads are done; a
  // handler still running keeps its thread until it returns (the destructor
  // waits for it). Safe from any thread but a handler's, and more than once.
  void stop(std::chrono::milliseconds grace);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvo::core::http
