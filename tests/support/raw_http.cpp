/*
 * Speaks HTTP over a plain blocking socket. The constructors leave either a connected descriptor
 * or -1, and a failed connection shows up later as a failed send or read, not as an exception.
 * fill() is the one place that receives: it appends to buffer_, from which read_answer() cuts
 * whole answers and wait_closed() reports the remainder. Bytes beyond one answer stay buffered for
 * the next call.
 */
#include "support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "kelvo/core/text/unicode.h"

namespace kelvo::testing {
namespace {

std::string lower(std::string_view text) { return core::text::to_lower(text); }

}  // namespace

std::string RawAnswer::field(std::string_view name) const {
  const std::string wanted = lower(name) + ":";
  size_t at = head.find("\r\n");
  // `at` is the line break before the field to look at, so the status line is skipped: in
  // "HTTP/1.1 200 OK\r\nContent-Length: 5" it is 15 and the field starts at 17.
  while (at != std::string::npos && at + 2 < head.size()) {
    const size_t end = head.find("\r\n", at + 2);
    const std::string line = head.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
    if (lower(line).rfind(wanted, 0) == 0) return std::string(core::text::trim(line.substr(wanted.size())));
    at = end;
  }
  return {};
}

std::string RawAnswer::summary() const { return std::to_string(status) + " " + body; }

RawConnection::RawConnection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) close();
}

RawConnection::RawConnection(const std::filesystem::path& socket) {
  sockaddr_un address{};
  // A path as long as sun_path is refused too, since the terminating null needs a byte; the
  // connection then stays at -1.
  if (socket.native().size() >= sizeof address.sun_path) return;
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  address.sun_family = AF_UNIX;
  socket.native().copy(address.sun_path, sizeof address.sun_path - 1);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) close();
}

RawConnection::~RawConnection() { close(); }

void RawConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close(), such as the destructor's, do nothing instead of closing a number that
  // may have been reused.
  fd_ = -1;
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty() && fd_ >= 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise SIGPIPE would end the
    // test process.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return bytes.empty();
}

bool RawConnection::fill(std::chrono::steady_clock::time_point until) {
  if (fd_ < 0 || peer_closed_) return false;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // The time left is worked out anew on each round, so interrupted polls cannot stretch the
    // deadline.
    if (left.count() <= 0) return false;
    pollfd ready{fd_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return false;
    char chunk[16384];
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // Set here and not at a time-out, which is how wait_closed() tells the two apart.
      peer_closed_ = true;  // closed, or reset
      return false;
    }
    buffer_.append(chunk, static_cast<size_t>(got));
    return true;
  }
}

std::optional<RawAnswer> RawConnection::read_answer(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  size_t head_end;
  while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    // What has arrived stays in buffer_, so a later call can carry on after a time-out.
    if (!fill(until)) return std::nullopt;
  }
  RawAnswer answer;
  answer.head = buffer_.substr(0, head_end);
  // In "HTTP/1.1 200 OK" the first space is at 8, so the three characters from 9 give 200.
  answer.status = std::atoi(answer.head.substr(answer.head.find(' ') + 1, 3).c_str());
  // An absent Content-Length gives "" and so 0: the answer is taken to have no body.
  const size_t length = static_cast<size_t>(std::atoll(answer.field("Content-Length").c_str()));
  while (buffer_.size() < head_end + 4 + length) {
    if (!fill(until)) return std::nullopt;
  }
  answer.body = buffer_.substr(head_end + 4, length);
  // Removes just this answer (4 is the blank line's "\r\n\r\n"), so a pipelined one behind it
  // comes next.
  buffer_.erase(0, head_end + 4 + length);
  return answer;
}

bool RawConnection::wait_closed(std::chrono::milliseconds limit, std::string* rest) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (fill(until)) {
  }
  if (rest != nullptr) *rest = buffer_;
  return peer_closed_;
}

namespace {

std::optional<RawAnswer> exchange_on(RawConnection& connection, std::string_view request) {
  if (!connection.send(request)) return std::nullopt;
  return connection.read_answer();
}

}  // namespace

std::optional<RawAnswer> exchange(int port, std::string_view request) {
  RawConnection connection(port);
  return exchange_on(connection, request);
}

std::optional<RawAnswer> exchange(const std::filesystem::path& socket, std::string_view request) {
  RawConnection connection(socket);
  return exchange_on(connection, request);
}

void make_room_for_sockets(std::size_t sockets) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // Never lowers the limit: a soft 1024 with a hard 4096 and 8192 wanted becomes 4096.
  limit.rlim_cur = std::max(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, sockets));
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::string post_request(std::string_view path, std::string_view body, std::string_view more_fields) {
  std::string request = "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // Inserted as given, so each extra field has to bring its own "\r\n".
  request += more_fields;
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  request += body;
  return request;
}

}  // namespace kelvo::testing
