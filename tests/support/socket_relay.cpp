/*
 * Forwards a Unix-domain socket to a loopback TCP port. One thread accepts, and each connection
 * gets a carrier thread that opens its own TCP connection and copies bytes both ways until either
 * side ends. All threads also poll the read end of a pipe, through which the destructor stops
 * them. It joins them before it closes the descriptors they use.
 */
#include "support/socket_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>

#include "kelvo/core/files/file_guard.h"

namespace kelvo::testing {
namespace {

using core::files::UniqueFd;

// Writes all of `bytes`; false once the peer is gone.
bool send_all(int fd, const char* bytes, std::size_t size) {
  // One send may take just part of the bytes, so the rest is offered again until nothing is left.
  while (size > 0) {
    const ssize_t sent = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

UniqueFd connect_to(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A refused connection leaves the descriptor invalid, which the caller checks.
  if (fd.valid() && ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fd.reset();
  // As every server and fake here: a body relayed in several writes would
  // otherwise wait on the peer's delayed ACK (about 40 ms on loopback).
  const int on = 1;
  if (fd.valid()) (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

}  // namespace

SocketRelay::SocketRelay(std::filesystem::path socket, int port) : socket_(std::move(socket)), port_(port) {
  sockaddr_un address{};
  // Checked before any descriptor is opened; equal length is refused too, as the terminating null
  // needs a byte.
  if (socket_.native().size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
  address.sun_family = AF_UNIX;
  socket_.native().copy(address.sun_path, sizeof address.sun_path - 1);
  std::array<int, 2> stop{};
  if (::pipe2(stop.data(), O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
  stop_read_ = stop[0];
  stop_write_ = stop[1];
  ::unlink(socket_.c_str());
  // The unlink before this clears a file left under the same name, since bind fails on a path that
  // exists.
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 64) != 0) {
    throw std::runtime_error("cannot listen on " + socket_.string());
  }
  // Started last, because the thread uses the listener and the pipe at once.
  acceptor_ = std::thread([this] { accept_connections(); });
}

SocketRelay::~SocketRelay() {
  // No thread reads this byte, so the pipe stays readable and the single write wakes them all.
  const char stop = 's';
  (void)::write(stop_write_, &stop, 1);
  // The acceptor goes first: it alone adds carriers, so once it has ended the list can be walked
  // without the lock.
  acceptor_.join();
  for (auto& carrier : carriers_) carrier.join();
  ::close(listener_);
  ::close(stop_read_);
  ::close(stop_write_);
  ::unlink(socket_.c_str());
}

void SocketRelay::accept_connections() {
  while (true) {
    std::array<pollfd, 2> ready{{{listener_, POLLIN, 0}, {stop_read_, POLLIN, 0}}};
    if (::poll(ready.data(), ready.size(), -1) < 0 && errno == EINTR) continue;
    // Looked at before accepting, so no new carrier starts once the stop is seen.
    if (ready[1].revents != 0) return;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mutex_);
    carriers_.emplace_back([this, client] { carry(client); });
  }
}

void SocketRelay::carry(int client_fd) const {
  // Takes over the descriptor, so every return below closes the client's side as well.
  const UniqueFd client(client_fd);
  const UniqueFd upstream = connect_to(port_);
  // With nothing listening on the port, the client sees its connection close without an answer.
  if (!upstream.valid()) return;
  std::array<char, 64 * 1024> buffer{};
  while (true) {
    std::array<pollfd, 3> ready{{{client.get(), POLLIN, 0}, {upstream.get(), POLLIN, 0}, {stop_read_, POLLIN, 0}}};
    if (::poll(ready.data(), ready.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (ready[2].revents != 0) return;
    // The pairs are indexes into `ready`: client to upstream first, then upstream to client.
    for (const auto& [from, to] : {std::pair{0, 1}, std::pair{1, 0}}) {
      // Any event counts, not just POLLIN, so a hang-up or error reaches recv, which then reports
      // the end.
      if (ready[from].revents == 0) continue;
      const ssize_t got = ::recv(ready[from].fd, buffer.data(), buffer.size(), 0);
      if (got <= 0) return;  // one side closed: so does the other
      if (!send_all(ready[to].fd, buffer.data(), static_cast<std::size_t>(got))) return;
    }
  }
}

}  // namespace kelvo::testing
