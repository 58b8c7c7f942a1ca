#pragma once
// Owners for what file-system calls hand out, so that every path out of a
// function (a return, an exception) closes the descriptor and removes the
// temporary name. Neither ever throws.
#include <filesystem>
#include <utility>

namespace kelvo::core::files {

// A file descriptor, closed when the guard goes; -1 holds none.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd = -1) noexcept;

 private:
  int fd_;
};

// A temporary name in the file system, unlinked when the guard goes unless
// keep() was called (the name was renamed away or is meant to stay).
class TempPath {
 public:
  TempPath() = default;
  explicit TempPath(std::filesystem::path path) noexcept : path_(std::move(path)) {}
  ~TempPath();
  TempPath(TempPath&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempPath& operator=(TempPath&&) = delete;
  TempPath(const TempPath&) = delete;
  TempPath& operator=(const TempPath&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }
  void keep() noexcept { path_.clear(); }

 private:
  std::filesystem::path path_;
};

}  // namespace kelvo::core::files
