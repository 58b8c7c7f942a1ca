#pragma once
// A voice note on disk while it is transcribed: a new file named
// kelvo-voice-XXXXXX.ogg in the temporary directory, mode 0600, removed when
// the VoiceFile goes away (a file already gone is no failure). Its
// descriptor stays open with an exclusive flock for as long as it lives, so
// that remove_stale_voice_files() of another process leaves it alone.
#include <cstddef>
#include <filesystem>
#include <string>

#include "kelvo/core/files/file_guard.h"

namespace kelvo::routes {

class VoiceFile {
 public:
  // Throws kelvo::Error (IoError) when the file cannot be made or written.
  VoiceFile(const std::filesystem::path& dir, const std::string& bytes);
  ~VoiceFile();
  VoiceFile(const VoiceFile&) = delete;
  VoiceFile& operator=(const VoiceFile&) = delete;

  const std::string& path() const { return path_; }

 private:
  void remove() noexcept;

  std::string path_;
  core::files::UniqueFd held_;
};

// Removes the voice files in `dir` that a killed process left: files of the
// name pattern above that no process holds and that are older than a few
// seconds (a file just made may not be locked yet). Returns how many it
// removed. Never throws.
std::size_t remove_stale_voice_files(const std::filesystem::path& dir);

}  // namespace kelvo::routes
