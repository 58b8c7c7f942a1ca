#include "kelvo/routes/voice_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "kelvo/core/files/io.h"
#include "kelvo/core/logging/log.h"
#include "kelvo/core/status/status.h"

namespace kelvo::routes {
namespace {

constexpr std::chrono::seconds YOUNGEST_STALE{10};

const RE2& voice_name() {
  static const RE2 name(R"(kelvo-voice-[A-Za-z0-9]{6}\.ogg)");
  return name;
}

}  // namespace

VoiceFile::VoiceFile(const std::filesystem::path& dir, const std::string& bytes) {
  std::string pattern = (dir / "kelvo-voice-XXXXXX.ogg").string();
  core::files::UniqueFd file(::mkstemps(pattern.data(), 4));
  if (!file.valid()) {
    throw Error(Code::IoError, fmt::format("cannot create a temporary file in {}: {}", dir.string(), std::strerror(errno)));
  }
  path_ = pattern;
  ::flock(file.get(), LOCK_EX);  // ours, and a new file: it cannot be held by anyone else
  if (std::optional<int> error = core::files::write_all(file.get(), bytes)) {
    remove();
    throw Error(Code::IoError, fmt::format("cannot write {}: {}", pattern, std::strerror(*error)));
  }
  held_ = std::move(file);
}

VoiceFile::~VoiceFile() { remove(); }

void VoiceFile::remove() noexcept {
  if (path_.empty()) return;
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    core::logging::error("Failed to delete temp file " + path_ + ": " + std::strerror(errno));
  }
  path_.clear();
}

std::size_t remove_stale_voice_files(const std::filesystem::path& dir) {
  std::size_t removed = 0;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ignored)) {
    const std::string name = entry.path().filename().string();
    if (!RE2::FullMatch(name, voice_name())) continue;
    const core::files::UniqueFd file(::open(entry.path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    const auto modified = std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec);
    if (std::chrono::system_clock::now() - modified < YOUNGEST_STALE) continue;
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a running process holds it
    if (::unlink(entry.path().c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace kelvo::routes
