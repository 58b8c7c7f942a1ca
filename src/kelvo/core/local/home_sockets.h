#pragma once
// Where the processes of one home meet without TCP: $KELVO_HOME/run/, a
// folder only this user may enter (0700), holding `kelvo serve`'s socket
// (kelvo.sock) and the bridge's (bridge.sock). The folder's mode decides
// who can connect, so nothing checks a caller that comes this way. Never
// throws; it logs only the WARNING of a folder it had to make private.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "kelvo/core/status/status.h"

namespace kelvo::core::local {

// The longest path a Unix-domain socket can have (sun_path, its NUL aside).
inline constexpr std::size_t MAX_SOCKET_PATH_BYTES = 107;

std::filesystem::path run_folder(const std::filesystem::path& home);
// run/kelvo.sock: kelvo serve's routes.
std::filesystem::path service_socket(const std::filesystem::path& home);
// run/bridge.sock: the bridge's /send and /presence (or kelvo chat's).
std::filesystem::path bridge_socket(const std::filesystem::path& home);

// Makes run/ (and the home, when missing) with mode 0700 and checks what is
// there: a directory of this user's. A looser one is made 0700 with a
// WARNING; a symbolic link, a file of another kind or a folder of another
// user is refused (IoError naming it and the fix).
Status prepare_run_folder(const std::filesystem::path& home);

// "KELVO_HOME is too long for its sockets (the path ... has N bytes, at
// most 107): choose a shorter one", or nothing for a path that fits.
std::optional<std::string> socket_path_problem(const std::filesystem::path& socket);

// Whether a process accepts connections on the Unix-domain socket `socket`
// (a connection is made and closed at once; nothing is sent).
bool socket_answers(const std::filesystem::path& socket);

}  // namespace kelvo::core::local
