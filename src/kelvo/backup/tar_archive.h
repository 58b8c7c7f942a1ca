#pragma once
// Tar archives on a descriptor, through libarchive: a writer of directories
// and regular files (pax format, so long names and large files fit), and a
// reader that says of each entry what it is, so the caller can refuse
// anything but a regular file or a directory. Neither owns the descriptor.
// Failures are Status values carrying libarchive's words; nothing throws
// but for memory.
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo/core/status/status.h"

struct archive;

namespace kelvo::backup {

class TarWriter {
 public:
  explicit TarWriter(int fd);
  ~TarWriter();
  TarWriter(const TarWriter&) = delete;
  TarWriter& operator=(const TarWriter&) = delete;

  Status add_directory(const std::string& path, mode_t mode, std::time_t modified);
  // A file entry of `size` bytes, which write() must then give in full.
  Status begin_file(const std::string& path, mode_t mode, std::uint64_t size, std::time_t modified);
  Status write(std::string_view bytes);
  // Ends the archive (the closing blocks). Nothing may be added after it.
  Status finish();

 private:
  Status problem(const std::string& what);
  archive* archive_;
};

struct TarEntry {
  enum class Kind { File, Directory, Other };
  std::string path;         // as stored, a directory's trailing "/" taken off
  Kind kind = Kind::Other;
  std::string kind_name;    // "a symbolic link", "a hard link", "a FIFO", ... for Other
  mode_t mode = 0;          // the permission bits
  std::uint64_t size = 0;   // of a file's data
};

class TarReader {
 public:
  explicit TarReader(int fd);
  ~TarReader();
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;

  // The next entry, nothing at the archive's proper end, or Corrupt for an
  // archive that is damaged, cut short or not a tar archive.
  Result<std::optional<TarEntry>> next();
  // The next piece of the current entry's data; empty at its end.
  Result<std::string_view> read();

 private:
  Status problem(const std::string& what);
  archive* archive_;
  std::string buffer_;
};

}  // namespace kelvo::backup
