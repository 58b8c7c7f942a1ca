#pragma once
// One accepted connection of the server, served on one I/O thread from its
// first byte to its close: wait for a request, read its head, ask the
// route, read its body, hand it to the handler, write the answer, and so on
// while it is kept alive. At each step it takes its place in its thread's
// roster, and it gives way when the server is full (server_fairness.h).
// Internal to the server's own files (Boost inside).
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "kelvo/core/http/request_parser.h"
#include "kelvo/core/http/server_core.h"

namespace kelvo::core::http {

class Connection;

// One I/O thread's context and the connections it serves (touched only on it).
struct IoThread {
  boost::asio::io_context context{1};
  std::unordered_set<Connection*> connections;
  Roster roster;  // the same, in the order they give way at the cap
};

// On `thread`: closes the connection of its roster that gives way first, to
// make room for a newcomer; false when none may.
bool make_room(IoThread& thread);

// Bound to one io_context, without the type-erased executor's cost. A TCP
// connection and a Unix-domain one are the same kind of stream.
using Executor = boost::asio::io_context::executor_type;
using Protocol = boost::asio::generic::stream_protocol;
using Socket = boost::asio::basic_stream_socket<Protocol, Executor>;
using Stream = boost::beast::basic_stream<Protocol, Executor, boost::beast::unlimited_rate_policy>;

class Connection final : public std::enable_shared_from_this<Connection>, public BodyHolder, public Roster::Member {
 public:
  Connection(std::shared_ptr<ServerCore> core, IoThread& thread, Socket socket, Transport transport);
  ~Connection();

  // These run on the connection's I/O thread.
  void start();
  void close_if_idle();  // the server stops: an idle connection closes now
  void close();

 private:
  enum class State { Waiting, Head, Continuing, Body, Handling, Writing, Closing, Closed };
  using error_code = boost::beast::error_code;

  void enter(State next);  // the state, and the connection's place in the roster
  void cut_soon() override;
  bool take_body(std::uint64_t bytes);

  void wait_for_bytes();
  void read_head();
  void on_head(const error_code& ec);
  void read_body();
  void on_body(const error_code& ec);
  void hand_over();
  void deliver(ServerAnswer answer);  // from any thread
  void answer(const ServerAnswer& answer, bool close);
  void on_written(const error_code& ec, bool close);
  void linger();
  void drop_what_arrives();
  void refuse(int status, std::string_view detail);
  void refuse_early(const ServerAnswer& answer);

  std::shared_ptr<ServerCore> core_;
  IoThread& thread_;
  Stream stream_;
  Transport transport_;
  Roster::Clock::time_point request_began_;
  std::string peer_;
  boost::beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  const Route* route_ = nullptr;
  State state_ = State::Waiting;
  bool first_request_ = true;
  bool keep_alive_ = false;
  bool counted_ = true;  // among the server's open connections, until closed
  BodyLedger::Taken taken_ = BodyLedger::Taken::Yes;
  std::string out_;
};

}  // namespace kelvo::core::http
