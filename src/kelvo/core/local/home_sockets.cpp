/*
 * Derives the paths of a home's two sockets and makes the folder that holds them one that only the
 * effective user can enter. The path functions are plain joins that touch no disk;
 * prepare_run_folder does the creating and checking, and turns each failure into an IoError.
 * socket_path_problem measures a path and socket_answers tries a connection, and neither relies on
 * the other or on state kept between calls.
 */
#include "kelvo/core/local/home_sockets.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kelvo/core/files/file_guard.h"
#include "kelvo/core/files/private_directory.h"
#include "kelvo/core/logging/log.h"

namespace kelvo::core::local {
namespace {

namespace fs = std::filesystem;

Status refused(const fs::path& folder, const std::string& why) {
  return Status::io_error(fmt::format("the folder of the home's sockets, {}, {}", folder.string(), why));
}

}  // namespace

fs::path run_folder(const fs::path& home) { return home / "run"; }
fs::path service_socket(const fs::path& home) { return run_folder(home) / "kelvo.sock"; }
fs::path bridge_socket(const fs::path& home) { return run_folder(home) / "bridge.sock"; }

Status prepare_run_folder(const fs::path& home) {
  if (Status home_ready = files::prepare_private_directory(home); !home_ready.ok()) {
    return Status::io_error(fmt::format("KELVO_HOME {} {}", home.string(), home_ready.message()));
  }
  const fs::path folder = run_folder(home);
  // EEXIST is no failure: whatever already has the name goes on to the checks below.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return refused(folder, fmt::format("cannot be created: {}", std::strerror(errno)));
  }
  // Examined through a descriptor that a symbolic link cannot give.
  const files::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    struct stat what {};
    // lstat serves the message only, to name what stands in the folder's place; the open has
    // already refused it.
    if ((errno == ELOOP || errno == ENOTDIR) && ::lstat(folder.c_str(), &what) == 0) {
      return refused(folder, fmt::format("is {}, not a folder; remove it (it is made again)",
                                         files::file_type_name(what.st_mode)));
    }
    return refused(folder, fmt::format("cannot be opened: {}", std::strerror(errno)));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return refused(folder, fmt::format("cannot be examined: {}", std::strerror(errno)));
  // Checked before the mode, because root's fchmod would succeed on another user's folder and
  // leave it in that user's hands.
  if (info.st_uid != ::geteuid()) {
    return refused(folder, fmt::format("belongs to another user (uid {}); remove it (it is made again)", info.st_uid));
  }
  // 07777 takes in the set-id and sticky bits, so 02700 is reset too. A folder found at 0755 is
  // warned about (0755 & 077 = 055); one at 0500 is put right silently, as nobody else could
  // enter.
  const mode_t mode = info.st_mode & 07777;
  if (mode != 0700) {
    if (::fchmod(fd.get(), 0700) != 0) {
      return refused(folder, fmt::format("has mode {:04o} and cannot be given 0700: {}", mode, std::strerror(errno)));
    }
    if ((mode & 077) != 0) {
      logging::warning(fmt::format("{} had mode {:04o}, so other users could reach the home's sockets; it is 0700 now",
                                   folder.string(), mode));
    }
  }
  return {};
}

std::optional<std::string> socket_path_problem(const fs::path& socket) {
  const std::size_t bytes = socket.native().size();
  if (bytes <= MAX_SOCKET_PATH_BYTES) return std::nullopt;
  return fmt::format("KELVO_HOME is too long for its sockets (the path {} has {} bytes, at most {}): choose a shorter one",
                     socket.string(), bytes, MAX_SOCKET_PATH_BYTES);
}

bool socket_answers(const fs::path& socket) {
  sockaddr_un address{};
  if (socket.native().size() >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  socket.native().copy(address.sun_path, sizeof address.sun_path - 1);
  // Non-blocking, so a full queue shows as EAGAIN instead of a wait. A socket file whose process
  // is gone refuses the connection, which gives false.
  const files::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return false;
  // A listener whose queue is full (EAGAIN) is there all the same.
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 || errno == EAGAIN;
}

}  // namespace kelvo::core::local
