/*
 * Keeps the home's local token in a file: reads and checks it, and makes it when it is absent.
 * ensure_local_token ties the steps together: read, then, only if nothing is there, generate,
 * write and read again. The writer fills a temporary file and links it to the final name, so a
 * reader finds a whole token or none, and processes that start together end up with the same one.
 */
#include "kelvo/core/local/local_token.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kelvo/core/files/file_guard.h"
#include "kelvo/core/files/io.h"
#include "kelvo/core/files/private_directory.h"
#include "kelvo/core/logging/log.h"
#include "kelvo/core/text/hex.h"
#include "kelvo/core/text/unicode.h"

namespace kelvo::core::local {
namespace {

namespace fs = std::filesystem;

// A file longer than this is no token: read no more of it.
constexpr std::size_t MAX_TOKEN_FILE_BYTES = 1024;

std::string remove_hint() { return "remove it, and kelvo serve writes a new one at its next start"; }

// Accepts hex digits of either case. The cast matters, because isxdigit is undefined for a
// negative char.
bool is_token(std::string_view text) {
  return text.size() == LOCAL_TOKEN_CHARS &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

Result<std::string> new_token() {
  // Each random byte gives two hex characters, hence half the length; an empty result is taken as
  // a failure.
  std::string hex = text::random_hex(LOCAL_TOKEN_CHARS / 2);
  if (hex.empty()) return Status::internal("no random bytes for the local token");
  return hex;
}

// Writes `token` under its name unless a file is there already; Ok either way.
Status write_token(const fs::path& home, const std::string& token) {
  const fs::path file = local_token_file(home);
  // The temporary file sits in the home itself because a hard link cannot cross file systems.
  // mkostemp replaces the X's in place, so afterwards the pattern holds the real name that link
  // needs.
  std::string pattern = (home / ".local.token.XXXXXX").string();
  const files::UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));  // mode 0600, made here
  if (!fd.valid()) return Status::io_error(fmt::format("{} cannot be written: {}", file.string(), std::strerror(errno)));
  const files::TempPath temp{fs::path(pattern)};
  if (const auto error = files::write_all(fd.get(), token)) {
    return Status::io_error(fmt::format("{} cannot be written: {}", file.string(), std::strerror(*error)));
  }
  // The content is flushed before the link, so that a crash cannot leave the final name on an
  // empty or partial token.
  if (::fsync(fd.get()) != 0) {
    return Status::io_error(fmt::format("{} cannot be written: {}", file.string(), std::strerror(errno)));
  }
  // A link never replaces: a token another process wrote meanwhile stays, and is the one read.
  if (::link(pattern.c_str(), file.c_str()) != 0 && errno != EEXIST) {
    return Status::io_error(fmt::format("{} cannot be written: {}", file.string(), std::strerror(errno)));
  }
  // Flushes the new directory entry. This is best effort: the token is already readable, so a
  // failure here is ignored.
  const files::UniqueFd folder(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.valid()) ::fsync(folder.get());
  return {};
}

}  // namespace

fs::path local_token_file(const fs::path& home) { return home / "local.token"; }

Result<std::string> read_local_token(const fs::path& home) {
  const fs::path file = local_token_file(home);
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO, which the file
  // type check then refuses. O_NOFOLLOW makes a symbolic link fail with ELOOP.
  const files::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return Status::not_found(file.string() + " is not there");
    struct stat what {};
    if (errno == ELOOP && ::lstat(file.c_str(), &what) == 0) {
      return Status::io_error(fmt::format("{} is a symbolic link, not the home's token; {}", file.string(), remove_hint()));
    }
    return Status::io_error(fmt::format("{} cannot be opened: {}", file.string(), std::strerror(errno)));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return Status::io_error(fmt::format("{} cannot be examined: {}", file.string(), std::strerror(errno)));
  }
  if (!S_ISREG(info.st_mode)) {
    return Status::io_error(fmt::format("{} is {}, not the home's token; {}", file.string(),
                                        files::file_type_name(info.st_mode), remove_hint()));
  }
  // The mode is changed through the descriptor, so it applies to the very file that was examined.
  // info still holds the old mode, which the warning reports, and the token stays in use.
  if ((info.st_mode & 077) != 0) {
    if (::fchmod(fd.get(), 0600) != 0) {
      return Status::io_error(fmt::format("{} can be read by other users (mode {:04o}) and cannot be made 0600: {}",
                                          file.string(), info.st_mode & 07777, std::strerror(errno)));
    }
    logging::warning(fmt::format("{} could be read by other users (mode {:04o}); it is 0600 now ({} if another user "
                                 "may have read it)",
                                 file.string(), info.st_mode & 07777, remove_hint()));
  }
  std::string bytes;
  if (const auto error = files::read_up_to(fd.get(), MAX_TOKEN_FILE_BYTES, bytes)) {
    return Status::io_error(fmt::format("{} cannot be read: {}", file.string(), std::strerror(*error)));
  }
  // Trimming lets a file that ends in a newline pass; the length check is exact after it.
  std::string token = text::trim(bytes);
  if (!is_token(token)) {
    return Status::corrupt(fmt::format("{} does not hold a token ({} hex characters); {}", file.string(),
                                       LOCAL_TOKEN_CHARS, remove_hint()));
  }
  return token;
}

Result<std::string> ensure_local_token(const fs::path& home) {
  auto existing = read_local_token(home);
  // Only NotFound leads on to writing. A good token is returned as it is, and so is every other
  // failure, so a corrupt or unreadable file is reported and not replaced.
  if (existing.code() != Code::NotFound) return existing;
  auto token = new_token();
  if (!token.ok()) return token.status();
  if (Status written = write_token(home, *token); !written.ok()) return written;
  // Reads the file back instead of returning the new token: if another process linked its own
  // first, write_token still reports Ok, and the one on disk is what both must use.
  return read_local_token(home);
}

}  // namespace kelvo::core::local
