#include "kelvo/core/http/server_connection.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cstring>

#include "kelvo/core/http/server_answers.h"

namespace kelvo::core::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace beast_http = boost::beast::http;

// An answer that the client does not read within this is given up.
constexpr std::chrono::seconds WRITE_DEADLINE{30};
// After an answer that closes the connection, what the client still sends
// is read and dropped for this long, so that closing with unread bytes does
// not reset the connection before the client has read the answer.
constexpr std::chrono::seconds LINGER{2};
// What a waiting connection reads at first: small, since thousands may wait
// (Beast grows the buffer as a longer head needs).
constexpr std::size_t READ_SIZE = 1024;

bool expects_continue(const RequestHead& head) { return same_token(head.field("Expect"), "100-continue"); }

// The numeric address of a TCP socket's peer; "" when it is not known.
std::string tcp_peer_address(const Socket& socket) {
  boost::system::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  asio::ip::tcp::endpoint peer;
  if (ec || remote.size() > peer.capacity()) return "";
  std::memcpy(peer.data(), remote.data(), remote.size());
  peer.resize(remote.size());
  return peer.address().to_string();
}

}  // namespace

bool make_room(IoThread& thread) {
  Roster::Member* first = thread.roster.first();
  if (first == nullptr) return false;
  static_cast<Connection*>(first)->close();
  return true;
}

Connection::Connection(std::shared_ptr<ServerCore> core, IoThread& thread, Socket socket, Transport transport)
    : core_(std::move(core)),
      thread_(thread),
      stream_(std::move(socket)),
      transport_(transport),
      request_began_(Roster::Clock::now()) {  // accepted now: its first request is under way from here
  if (transport_ == Transport::Tcp) {
    error_code ec;
    peer_ = tcp_peer_address(stream_.socket());
    stream_.socket().set_option(asio::ip::tcp::no_delay(true), ec);
  }
  core_->connection_opened();
}

Connection::~Connection() {
  core_->bodies.release(*this);
  if (is_linked()) thread_.roster.hold(*this);  // closed connections are out already
  if (counted_) core_->connection_closed();
}

void Connection::start() {
  thread_.connections.insert(this);
  if (core_->stopping.load()) return close();
  stream_.expires_after(core_->limits.head_deadline);  // the first head, counted from the opening
  wait_for_bytes();
}

void Connection::close_if_idle() {
  if (state_ == State::Waiting) close();
}

void Connection::close() {
  if (state_ == State::Closed) return;
  enter(State::Closed);
  thread_.connections.erase(this);
  error_code ignored;
  stream_.socket().shutdown(Socket::shutdown_both, ignored);
  stream_.close();
  // Its socket is gone: counted out now, not once its last handler has run.
  counted_ = false;
  core_->connection_closed();
}

// Waits for the first byte of the next request (a kept-alive connection, or
// a new one) so that a stop can tell idle connections from busy ones.
void Connection::wait_for_bytes() {
  if (buffer_.size() > 0) return read_head();  // pipelined: the next head is here already
  enter(State::Waiting);
  if (!first_request_) stream_.expires_after(core_->limits.idle_timeout);
  stream_.async_read_some(buffer_.prepare(READ_SIZE), [self = shared_from_this()](const error_code& ec, std::size_t n) {
    if (self->state_ != State::Waiting) return;
    if (ec) return self->close();
    self->buffer_.commit(n);
    self->read_head();
  });
}

void Connection::read_head() {
  if (!first_request_) stream_.expires_after(core_->limits.head_deadline);
  enter(State::Head);
  parser_.emplace(MAX_HEADER_BYTES, MAX_HEADER_LINES);
  beast_http::async_read_header(stream_, buffer_, *parser_,
                                [self = shared_from_this()](const error_code& ec, std::size_t) { self->on_head(ec); });
}

void Connection::on_head(const error_code& ec) {
  if (state_ != State::Head) return;
  first_request_ = false;
  if (ec == beast_http::error::header_limit) return refuse(431, "Request Header Fields Too Large");
  if (ec == beast_http::error::bad_transfer_encoding && parser_->unsupported_coding) {
    return refuse(501, "Not Implemented: only the chunked transfer coding is understood");
  }
  if (ec == beast_http::error::bad_content_length || ec == beast_http::error::bad_transfer_encoding) {
    return refuse(400, "Bad Request: the body's length is given twice, malformed, or in conflicting ways");
  }
  if (ec == beast_http::error::bad_method || ec == beast_http::error::bad_target ||
      ec == beast_http::error::bad_version || ec == beast_http::error::bad_field ||
      ec == beast_http::error::bad_value || ec == beast_http::error::bad_line_ending) {
    return refuse(400, "Bad Request: " + ec.message());
  }
  if (ec) return close();  // time-out (the stream is closed already), end of stream, reset

  RequestHead& head = parser_->head;
  head.transport = transport_;
  head.peer = peer_;
  std::string allow;
  route_ = core_->find(head.method, head.path, allow);
  if (route_ == nullptr && allow.empty()) return refuse_early(detail_answer(404, "Not Found"));
  if (route_ == nullptr) {
    ServerAnswer not_allowed = detail_answer(405, "Method Not Allowed");
    not_allowed.fields.push_back({"Allow", allow});
    return refuse_early(not_allowed);
  }
  try {
    if (route_->check_head) {
      if (auto refused = route_->check_head(head)) return refuse_early(*refused);
    }
  } catch (...) {
    return refuse_early(detail_answer(500, "Internal Server Error"));
  }
  if (head.content_length && *head.content_length > route_->max_body_bytes) return refuse_early(route_->too_large);
  if (parser_->is_done()) return hand_over();
  if (!expects_continue(head)) return read_body();
  out_ = "HTTP/1.1 100 Continue\r\n\r\n";
  enter(State::Continuing);
  asio::async_write(stream_, asio::buffer(out_), [self = shared_from_this()](const error_code& write_ec, std::size_t) {
    if (self->state_ != State::Continuing) return;
    if (write_ec) return self->close();
    self->read_body();
  });
}

void Connection::read_body() {
  enter(State::Body);
  parser_->limit_body(route_->max_body_bytes);
  // Counted as the bytes arrive, never from the length the head declares.
  parser_->take_body = [this](std::uint64_t bytes) { return take_body(bytes); };
  const auto length = parser_->head.content_length;
  stream_.expires_after(body_deadline(parser_->head.chunked ? std::nullopt : length, route_->max_body_bytes,
                                      core_->limits.body_base_deadline));
  beast_http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](const error_code& ec, std::size_t) { self->on_body(ec); });
}

void Connection::on_body(const error_code& ec) {
  if (state_ != State::Body) return;
  if (ec == boost::system::errc::no_buffer_space) {
    // Cut for another request's bytes: closed without an answer. Refused: too big to fit.
    if (taken_ == BodyLedger::Taken::Cut) return close();
    return answer(route_->busy, true);
  }
  if (ec == beast_http::error::body_limit) return answer(route_->too_large, true);
  if (ec == beast_http::error::bad_chunk || ec == beast_http::error::bad_chunk_extension) {
    return refuse(400, "Bad Request: " + ec.message());
  }
  if (ec) return close();  // time-out, or the client stopped sending
  hand_over();
}

void Connection::hand_over() {
  if (!core_->bodies.finish(*this)) return close();  // cut just before its last bytes
  enter(State::Handling);
  keep_alive_ = parser_->keep_alive();
  ServerRequest request{std::move(parser_->head), std::move(parser_->body)};
  parser_.reset();
  Reply reply([self = shared_from_this()](ServerAnswer answer) { self->deliver(std::move(answer)); });
  const Route& route = *route_;
  if (route.dispatch == Dispatch::Inline) {
    try {
      route.handle(std::move(request), std::move(reply));
    } catch (...) {
      // The reply, dropped on the way out, answers 500.
    }
    return;
  }
  auto task = std::make_shared<std::pair<ServerRequest, Reply>>(std::move(request), std::move(reply));
  const bool queued =
      core_->pool.submit([&route, task] { route.handle(std::move(task->first), std::move(task->second)); });
  if (!queued) task->second(route.busy);
}

void Connection::deliver(ServerAnswer answer) {
  auto self = shared_from_this();
  {
    // Once the server is gone, so is the thread this connection belonged to.
    std::lock_guard lock(core_->reply_mutex);
    if (core_->finished) return;
    if (!thread_.context.get_executor().running_in_this_thread()) {
      asio::post(stream_.get_executor(), [self, answer = std::move(answer)] { self->answer(answer, false); });
      return;
    }
  }
  asio::dispatch(stream_.get_executor(), [self, answer = std::move(answer)] { self->answer(answer, false); });
}

// Writes the answer of the request at hand (once: a later one finds the
// state moved on); `close` ends the connection after it.
void Connection::answer(const ServerAnswer& answer, bool close) {
  if (state_ != State::Handling && state_ != State::Head && state_ != State::Body) return;  // gone, or answered
  core_->bodies.release(*this);
  close = close || !keep_alive_ || core_->stopping.load();
  out_ = wire_form(answer, close);
  enter(State::Writing);
  stream_.expires_after(WRITE_DEADLINE);
  asio::async_write(stream_, asio::buffer(out_), [self = shared_from_this(), close](const error_code& ec, std::size_t) {
    self->on_written(ec, close);
  });
}

void Connection::on_written(const error_code& ec, bool close) {
  if (state_ != State::Writing) return;
  out_.clear();
  if (ec) return this->close();
  // An answer written just before the stop began goes idle after the stop
  // closed the idle ones: it closes now, not at the grace's end.
  if (close || core_->stopping.load()) return linger();
  route_ = nullptr;
  wait_for_bytes();
}

void Connection::linger() {
  enter(State::Closing);
  error_code ignored;
  stream_.socket().shutdown(Socket::shutdown_send, ignored);
  stream_.expires_after(LINGER);
  drop_what_arrives();
}

void Connection::drop_what_arrives() {
  buffer_.clear();
  stream_.async_read_some(buffer_.prepare(READ_SIZE), [self = shared_from_this()](const error_code& ec, std::size_t) {
    if (self->state_ != State::Closing) return;
    if (ec) return self->close();
    self->drop_what_arrives();
  });
}

void Connection::enter(State next) {
  state_ = next;
  using Rank = Roster::Rank;
  Roster& roster = thread_.roster;
  const auto now = Roster::Clock::now();
  switch (next) {
    case State::Waiting:
      // A new connection that has sent nothing yet competes with the heads by age.
      if (first_request_) return roster.stand(*this, Rank::Arriving, request_began_);
      return roster.stand(*this, Rank::Idle, now);
    case State::Head:
      if (!first_request_) request_began_ = now;
      return roster.stand(*this, Rank::Arriving, request_began_);
    case State::Continuing:
    case State::Body:
      return roster.stand(*this, Rank::Arriving, request_began_);
    case State::Writing:
      return roster.stand(*this, Rank::Answering, now);
    case State::Closing:
      return roster.stand(*this, Rank::Closing, now);
    case State::Handling:
    case State::Closed:
      return roster.hold(*this);
  }
}

void Connection::cut_soon() {
  auto self = weak_from_this().lock();
  if (!self) return;  // being destroyed
  // Still arriving: a body that became whole meanwhile closed itself (hand_over).
  asio::post(thread_.context, [self = std::move(self)] {
    if (self->state_ == State::Body) self->close();
  });
}

bool Connection::take_body(std::uint64_t bytes) {
  taken_ = core_->bodies.take(*this, bytes);
  return taken_ == BodyLedger::Taken::Yes;
}

void Connection::refuse(int status, std::string_view detail) { answer(detail_answer(status, detail), true); }

void Connection::refuse_early(const ServerAnswer& early) {
  // A body that was announced stays unread: the connection closes after the answer.
  const bool body_follows = !parser_->is_done();
  keep_alive_ = parser_->keep_alive();
  enter(State::Handling);
  answer(early, body_follows);
}

}  // namespace kelvo::core::http
