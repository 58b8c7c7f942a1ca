/*
 * Keeps files on disk so that a crash between two steps leaves content a reader can use.
 * write_atomically() replaces a whole file through a temporary and a rename, while append_line()
 * extends one through a descriptor its caller holds between calls. Both lean on sync_folder(),
 * since a new name outlasts a power loss for certain once its folder is synced too. Neither
 * creates the folder, so it must exist first, as it does after ensure_private_folder().
 */
#include "kelvo/bridge/cloud/state_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "kelvo/core/files/file_guard.h"
#include "kelvo/core/files/io.h"
#include "kelvo/core/files/private_directory.h"
#include "kelvo/core/text/json_reader.h"

namespace kelvo::bridge::cloud {
namespace {

namespace fs = std::filesystem;
namespace files = core::files;

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

std::atomic<unsigned long> temporary_serial{0};

}  // namespace

Status ensure_private_folder(const fs::path& dir) {
  if (Status prepared = files::prepare_private_directory(dir); !prepared.ok()) {
    return Status::io_error(dir.string() + " " + prepared.message());
  }
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) return Status::io_error(dir.string() + " cannot be examined: " + errno_text(errno));
  // 077 covers the bits of group and others: 0755 leaves 055 and is tightened, while 0700 leaves 0
  // and stays as it is.
  if ((info.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return Status::io_error(dir.string() + " cannot be given mode 0700: " + errno_text(errno));
  }
  return {};
}

Status sync_folder(const fs::path& dir) {
  const files::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() || ::fsync(fd.get()) != 0) {
    return Status::io_error(dir.string() + " cannot be synced: " + errno_text(errno));
  }
  return {};
}

Status write_atomically(const fs::path& file, std::string_view bytes) {
  // Beside the target, since rename() cannot cross file systems. For state.json, PID 4321 and the
  // process's first write this gives .state.json.4321.1.tmp; the atomic serial keeps two threads
  // writing the same file apart.
  const fs::path temporary = file.parent_path() / fmt::format(".{}.{}.{}.tmp", file.filename().string(), ::getpid(),
                                                              ++temporary_serial);
  files::TempPath guard(temporary);
  files::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    guard.keep();  // not ours to remove
    return Status::io_error(file.string() + " cannot be written: " + errno_text(errno));
  }
  std::optional<int> error = files::write_all(fd.get(), bytes);
  // The data must be on disk before the rename, or a power loss could leave the new name on
  // incomplete content. The first error is kept and skips the steps after it.
  if (!error && ::fdatasync(fd.get()) != 0) error = errno;
  if (!error && ::close(fd.release()) != 0) error = errno;
  if (error) return Status::io_error(file.string() + " cannot be written: " + errno_text(*error));
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    return Status::io_error(file.string() + " cannot be replaced: " + errno_text(errno));
  }
  guard.keep();
  // The new content is already in place here, so an error from this sync does not mean the old
  // file is still there.
  return sync_folder(file.parent_path());
}

Status append_line(files::UniqueFd& log, const fs::path& file, std::string_view line, bool sync) {
  if (!log.valid()) {
    log.reset(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!log.valid()) return Status::io_error(file.string() + " cannot be opened: " + errno_text(errno));
    if (Status synced = sync_folder(file.parent_path()); !synced.ok()) return synced;  // the name itself, when new
  }
  std::optional<int> error = files::write_all(log.get(), line);
  if (!error && sync && ::fdatasync(log.get()) != 0) error = errno;
  if (error) {
    log.reset();
    return Status::io_error(file.string() + " cannot be written: " + errno_text(*error));
  }
  return {};
}

Result<Json> read_json_object(const fs::path& file, std::size_t limit) {
  const auto bytes = files::read_whole_file(file, limit);
  if (!bytes.ok()) return bytes.status();
  auto document = core::text::try_read_json(*bytes);
  if (!document || !document->is_object()) return Status::invalid_input(file.string() + " holds no JSON object");
  return std::move(*document);
}

void remove_stray_temporaries(const fs::path& dir) {
  std::error_code error;
  // A failed removal does not end the loop, because increment() overwrites `error`; a failed
  // listing does. Names alone decide, not the PID in them, so this must not run while a writer is
  // at work in `dir`: its rename would find the temporary gone.
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".") && name.ends_with(".tmp")) fs::remove(it->path(), error);
  }
}

}  // namespace kelvo::bridge::cloud
