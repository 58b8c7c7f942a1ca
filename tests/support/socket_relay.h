#pragma once
// A Unix-domain socket whose every connection is carried, byte for byte, to
// a loopback TCP port: a fake written for TCP (fake_http_server.h) then
// also stands where a client connects to a socket (kelvo serve's
// run/kelvo.sock, a bridge's run/bridge.sock). Stops, joins its threads and
// removes the socket file when destroyed.
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvo::testing {

class SocketRelay {
 public:
  // Binds `socket` (its folder must exist); throws when it cannot.
  SocketRelay(std::filesystem::path socket, int port);
  ~SocketRelay();
  SocketRelay(const SocketRelay&) = delete;
  SocketRelay& operator=(const SocketRelay&) = delete;

 private:
  void accept_connections();
  void carry(int client) const;

  const std::filesystem::path socket_;
  const int port_;
  int listener_ = -1;
  int stop_read_ = -1;  // readable once the relay stops: wakes every thread
  int stop_write_ = -1;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> carriers_;
};

}  // namespace kelvo::testing
