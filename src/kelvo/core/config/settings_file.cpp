// Reading and replacing the settings file itself (settings.h).
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <random>
#include <system_error>

#include "kelvo/core/config/settings.h"
#include "kelvo/core/files/file_guard.h"
#include "kelvo/core/files/file_writes.h"
#include "kelvo/core/files/io.h"
#include "kelvo/core/files/private_directory.h"
#include "kelvo/core/text/json_reader.h"

namespace kelvo::core::config {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const fs::path& file, const std::string& problem) {
  throw SettingsError(SettingsError::Source::File, fmt::format("{}: {}", file.string(), problem));
}

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

bool is_setting_name(const std::string& name) {
  return std::find(SETTING_NAMES.begin(), SETTING_NAMES.end(), name) != SETTING_NAMES.end();
}

std::string link_target(const fs::path& link) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(link, ec);
  return ec ? std::string("somewhere unreadable") : target.string();
}

// What `file` is, following a symbolic link: its stat, or nothing when there
// is no file. Refuses dangling links and loops.
std::optional<struct stat> examine(const fs::path& file) {
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::nullopt;
    fail(file, "cannot be examined: " + errno_text(errno));
  }
  if (!S_ISLNK(info.st_mode)) return info;
  if (::stat(file.c_str(), &info) == 0) return info;
  if (errno == ENOENT) fail(file, fmt::format("is a symbolic link to {}, which does not exist", link_target(file)));
  if (errno == ELOOP) fail(file, "is a symbolic link that loops (it never reaches a file)");
  fail(file, "cannot be examined: " + errno_text(errno));
}

void require_small_regular_file(const fs::path& file, const struct stat& info) {
  if (!S_ISREG(info.st_mode)) {
    fail(file, fmt::format("is {}, not a settings file; it was left alone", files::file_type_name(info.st_mode)));
  }
  if (static_cast<std::uintmax_t>(info.st_size) > MAX_SETTINGS_FILE_BYTES) {
    fail(file, fmt::format("is {} bytes, larger than the 1 MiB a settings file may be", info.st_size));
  }
}

std::string syntax_problem(const fs::path& file, const text::JsonReadError& e) {
  const std::string in_setting = is_setting_name(e.member()) ? ", in setting " + e.member() : "";
  return fmt::format("{}: not valid JSON{}: {}", file.string(), in_setting, e.what());
}

// Temporary files beside a target are named ".config.json.XXXXXX", as mkstemp names them.
constexpr std::string_view NAME_CHARACTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t SUFFIX_LENGTH = 6;

std::string temporary_prefix(const fs::path& target) { return "." + target.filename().string() + "."; }

bool is_temporary_of(const std::string& name, const std::string& prefix) {
  return name.size() == prefix.size() + SUFFIX_LENGTH && name.starts_with(prefix) &&
         name.find_first_not_of(NAME_CHARACTERS, prefix.size()) == std::string::npos;
}

// Temporary files a killed run left beside `target`: only regular files of our pattern.
void remove_stale_temporaries(const fs::path& target) {
  const std::string prefix = temporary_prefix(target);
  std::error_code ec;
  for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code status_error;
    if (is_temporary_of(name, prefix) && it->symlink_status(status_error).type() == fs::file_type::regular) {
      ::unlink(it->path().c_str());
    }
  }
}

// The file that a write replaces: `file` itself, or the target of its link.
fs::path replacement_target(const fs::path& file) {
  const auto info = examine(file);
  if (!info) return file;
  require_small_regular_file(file, *info);
  char resolved[PATH_MAX];
  if (::realpath(file.c_str(), resolved) == nullptr) fail(file, "cannot be resolved: " + errno_text(errno));
  return fs::path(resolved);
}

void write_synced(const fs::path& target, int fd, const std::string& content, const files::FileWrites& writes) {
  if (auto error = writes.write_all(fd, content)) fail(target, "cannot be written: " + errno_text(*error));
  // Exactly 0600, whatever the umask.
  if (::fchmod(fd, 0600) != 0 || writes.sync(fd) != 0) fail(target, "cannot be written: " + errno_text(errno));
}

std::string random_suffix() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, NAME_CHARACTERS.size() - 1);
  std::string suffix;
  for (std::size_t i = 0; i < SUFFIX_LENGTH; ++i) suffix += NAME_CHARACTERS[pick(random)];
  return suffix;
}

// The new content under a temporary name beside `target`, synced. Written to
// an unnamed file first where the file system has them, so the keys only
// ever have a name for the moment before the rename. Nothing when unnamed
// files are not to be had (the caller falls back to mkstemp).
std::optional<files::TempPath> write_unnamed(const fs::path& target, const std::string& content,
                                             const files::FileWrites& writes) {
  const files::UniqueFd fd(::open(target.parent_path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return std::nullopt;
    fail(target, "cannot be written: " + errno_text(errno));
  }
  write_synced(target, fd.get(), content, writes);
  const std::string proc_path = fmt::format("/proc/self/fd/{}", fd.get());
  constexpr int NAME_ATTEMPTS = 100;
  for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
    files::TempPath named(target.parent_path() / (temporary_prefix(target) + random_suffix()));
    if (::linkat(AT_FDCWD, proc_path.c_str(), AT_FDCWD, named.path().c_str(), AT_SYMLINK_FOLLOW) == 0) return named;
    named.keep();  // the name is someone else's, or was never made
    if (errno != EEXIST) return std::nullopt;  // no /proc, say: the unnamed file goes with its descriptor
  }
  return std::nullopt;
}

files::TempPath write_named(const fs::path& target, const std::string& content, const files::FileWrites& writes) {
  std::string pattern = (target.parent_path() / (temporary_prefix(target) + "XXXXXX")).string();
  const files::UniqueFd fd(::mkstemp(pattern.data()));
  if (!fd.valid()) fail(target, "cannot be written: cannot create a temporary file: " + errno_text(errno));
  files::TempPath temporary{fs::path(pattern)};
  write_synced(target, fd.get(), content, writes);
  return temporary;
}

void sync_directory(const fs::path& dir) {
  const files::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) ::fsync(fd.get());
}

}  // namespace

Json read_settings_file(const fs::path& file) {
  const auto info = examine(file);
  if (!info) return Json::object();
  // Checked before opening, so a FIFO or a device is never opened at all.
  require_small_regular_file(file, *info);
  const files::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) fail(file, "cannot be read: " + errno_text(errno));
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) fail(file, "cannot be read: " + errno_text(errno));
  require_small_regular_file(file, opened);  // it may have been replaced in between
  std::string content;
  if (auto error = files::read_up_to(fd.get(), MAX_SETTINGS_FILE_BYTES, content)) {
    fail(file, "cannot be read: " + errno_text(*error));
  }
  if (content.size() > MAX_SETTINGS_FILE_BYTES) fail(file, "grew larger than the 1 MiB a settings file may be");
  Json document;
  try {
    document = text::read_json(content);
  } catch (const text::JsonReadError& e) {
    throw SettingsError(SettingsError::Source::File, syntax_problem(file, e));
  }
  if (!document.is_object()) {
    fail(file, fmt::format("must hold a JSON object of settings, got a JSON {}", document.type_name()));
  }
  return document;
}

void write_settings_file(const fs::path& home, const Json& document, const files::FileWrites& writes) {
  const fs::path file = settings_file(home);
  std::string content;
  try {
    content = document.dump(2) + "\n";
  } catch (const Json::exception&) {
    fail(file, "cannot be written: a value is not valid UTF-8");
  }
  if (const Status prepared = files::prepare_private_directory(home); !prepared.ok()) fail(home, prepared.message());
  const fs::path target = replacement_target(file);
  remove_stale_temporaries(target);
  std::optional<files::TempPath> temporary = write_unnamed(target, content, writes);
  if (!temporary) temporary.emplace(write_named(target, content, writes));
  if (writes.rename(temporary->path().c_str(), target.c_str()) != 0) {
    fail(target, "cannot be replaced: " + errno_text(errno));
  }
  temporary->keep();
  sync_directory(target.parent_path());
}

}  // namespace kelvo::core::config
