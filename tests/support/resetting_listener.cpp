/*
 * Accepts loopback connections on one thread, one after another, and ends each with a reset. The
 * constructor listens before it starts the thread, and the destructor shuts the listening socket
 * down so that the blocked accept fails and the thread can be joined.
 */
#include "support/resetting_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <stdexcept>

namespace kelvo::testing {

ResettingListener::ResettingListener(int port) : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  const int on = 1;
  ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!listener_.valid() || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_.get(), 16) != 0) {
    throw std::runtime_error("the resetting listener cannot bind to 127.0.0.1");
  }
  thread_ = std::thread([this] { serve(); });
}

ResettingListener::~ResettingListener() {
  ::shutdown(listener_.get(), SHUT_RDWR);  // ends the accept under way
  if (thread_.joinable()) thread_.join();
}

void ResettingListener::serve() {
  for (;;) {
    const core::files::UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // A failed accept is the way out of the loop.
    if (!connection.valid()) return;
    // The request's first bytes, so the reset comes while the client waits for its answer.
    pollfd readable{connection.get(), POLLIN, 0};
    std::array<char, 4096> buffer{};
    // A client that sends nothing is reset after ten seconds; until then the next connection waits
    // its turn.
    if (::poll(&readable, 1, 10'000) == 1) (void)::recv(connection.get(), buffer.data(), buffer.size(), 0);
    const linger reset{1, 0};
    ::setsockopt(connection.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    // Counted just before the descriptor closes at the end of this round, so a test may see the
    // count slightly ahead of the reset.
    ++resets_;
  }  // closing with a zero linger sends RST
}

}  // namespace kelvo::testing
