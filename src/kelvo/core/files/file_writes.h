#pragma once
// The calls that put a file's new content on disk, behind one seam, so a
// test can make any of them fail the way a full disk, a read-only file
// system or a failing device does, whoever runs the test (root writes
// through modes). The program always uses real_file_writes().
#include <optional>
#include <string_view>

namespace kelvo::core::files {

class FileWrites {
 public:
  virtual ~FileWrites() = default;
  // The errno of a failure, or nothing (write_all of io.h).
  virtual std::optional<int> write_all(int fd, std::string_view bytes) const;
  // 0, or -1 with errno set, as the system calls answer.
  virtual int sync(int fd) const;
  virtual int rename(const char* from, const char* to) const;
};

const FileWrites& real_file_writes();

}  // namespace kelvo::core::files
