/*
 * Prepares the data directory and words what is wrong with it. prepare_private_directory creates
 * or accepts the directory; loose_mode_warning judges its mode separately and passes the path
 * through shell_word for the suggested command. Both examine the path with stat, which follows
 * symbolic links.
 */
#include "kelvo/core/files/private_directory.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace kelvo::core::files {
namespace {

namespace fs = std::filesystem;

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

}  // namespace

std::optional<std::string> loose_mode_warning(const fs::path& dir) {
  // The mask is 0055: mode 0750 leaves 0050 and warns, 0700 leaves nothing and does not.
  constexpr mode_t READ_OR_ENTER = S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH;
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || (info.st_mode & READ_OR_ENTER) == 0) {
    return std::nullopt;
  }
  return fmt::format("{} can be read or entered by other users (mode {:04o}); `chmod 700 {}` would fix that",
                     dir.string(), info.st_mode & 07777, shell_word(dir.string()));
}

std::string shell_word(const std::string& path) {
  if (path.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+:,=@") ==
      std::string::npos) {
    return path;
  }
  std::string quoted = "'";
  // A single quote cannot stand inside single quotes, so each one closes the word, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'.
  for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string_view file_type_name(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "a file of an unknown kind";
}

bool same_directory(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::equivalent(a, b, ec)) return true;
  if (!ec) return false;  // both exist, and are not one
  std::error_code ec_a;
  std::error_code ec_b;
  // Resolves the part of the path that exists and normalizes the rest as text, so it also works
  // for a directory not made yet. An error on either side counts as different.
  const fs::path resolved_a = fs::weakly_canonical(a, ec_a);
  const fs::path resolved_b = fs::weakly_canonical(b, ec_b);
  return !ec_a && !ec_b && resolved_a == resolved_b;
}

Status prepare_private_directory(const fs::path& dir) {
  const auto refuse = [](std::string why) { return Status::io_error(std::move(why)); };
  try {
    struct stat info {};
    if (::stat(dir.c_str(), &info) != 0) {
      if (errno != ENOENT) return refuse(fmt::format("cannot be examined: {}", errno_text(errno)));
      std::error_code ec;
      // A bare name such as data has no parent to make; mkdir then creates it in the current
      // directory.
      if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
      if (ec) return refuse(fmt::format("cannot be created: {}", ec.message()));
      // The result of mkdir decides whose directory it is: only success leads to the chmod, so one
      // that another process made first keeps its mode.
      if (::mkdir(dir.c_str(), 0700) == 0) {
        // Our own new directory: 0700 exactly, whatever the umask took away.
        if (::chmod(dir.c_str(), 0700) != 0) return refuse(fmt::format("cannot be given mode 0700: {}", errno_text(errno)));
        return {};
      }
      if (errno != EEXIST) return refuse(fmt::format("cannot be created: {}", errno_text(errno)));
      // Another process made it meanwhile: an existing directory, as below.
      if (::stat(dir.c_str(), &info) != 0) return refuse(fmt::format("cannot be examined: {}", errno_text(errno)));
    }
    if (!S_ISDIR(info.st_mode)) return refuse(fmt::format("is not a directory (it is {})", file_type_name(info.st_mode)));
    return {};
  } catch (const std::exception& e) {
    return refuse(fmt::format("cannot be prepared: {}", e.what()));
  } catch (...) {
    return refuse("cannot be prepared");
  }
}

}  // namespace kelvo::core::files
