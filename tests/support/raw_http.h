#pragma once
// A bare client (TCP or Unix-domain) for tests of an HTTP server: it sends exactly the bytes
// given (malformed, pipelined, dripped) and reads exactly what comes back.
// Every wait has a limit that is a safety net, never the thing tested.
#include <chrono>
#include <filesystem>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::testing {

struct RawAnswer {
  int status = 0;
  std::string head;  // the status line and the fields, up to the blank line
  std::string body;
  // The value of a field of the head (any case); "" when absent.
  std::string field(std::string_view name) const;
  std::string summary() const;  // "STATUS BODY"
};

class RawConnection {
 public:
  explicit RawConnection(int port);  // to 127.0.0.1; connected() says whether it worked
  explicit RawConnection(const std::filesystem::path& socket);  // to a Unix-domain socket
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes);
  // The next whole answer (Content-Length framed); nothing when the peer
  // closed (or `limit` passed) first.
  std::optional<RawAnswer> read_answer(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits for the peer to close; true when it did. What arrived until then
  // (after any answers already read) is in `rest`.
  bool wait_closed(std::chrono::milliseconds limit = std::chrono::seconds(10), std::string* rest = nullptr);
  void close();

 private:
  bool fill(std::chrono::steady_clock::time_point until);  // reads more into buffer_; false at close or time-out

  int fd_ = -1;
  std::string buffer_;
  bool peer_closed_ = false;
};

// One request on a connection of its own: its answer, or nothing.
std::optional<RawAnswer> exchange(int port, std::string_view request);
std::optional<RawAnswer> exchange(const std::filesystem::path& socket, std::string_view request);

// Raises this process's soft limit of open files, so that a test can hold
// thousands of client sockets (up to the hard limit).
void make_room_for_sockets(std::size_t sockets = 8192);

// A POST of `body` to `path` with Content-Length, as raw bytes.
std::string post_request(std::string_view path, std::string_view body, std::string_view more_fields = "");

}  // namespace kelvo::testing
