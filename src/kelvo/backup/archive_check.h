#pragma once
// Reading a backup archive from its start and checking all of it: every
// entry a regular file or a directory at a path a backup may hold
// (home_contents.h), inside a directory that came before it, none twice; the
// archive whole; the manifest last, well formed, and listing exactly the
// entries found, with their kinds, modes, sizes and SHA-256 as computed
// while reading; kelvo.db a SQLite database of the manifest's schema
// version. Each file's bytes are handed to a sink as they are read, when
// there is one (the restore's staging), so one reading both checks and
// unpacks. Nothing is written but through the sink.
#include <optional>
#include <string>
#include <string_view>

#include "kelvo/backup/manifest.h"
#include "kelvo/core/status/status.h"

namespace kelvo::backup {

class EntrySink {
 public:
  virtual ~EntrySink() = default;
  virtual Status directory(const std::string& path) = 0;
  virtual Status begin_file(const std::string& path) = 0;
  virtual Status write(std::string_view bytes) = 0;
  virtual Status end_file() = 0;
};

struct CheckedArchive {
  Manifest manifest;
  std::string manifest_text;
};

// Reads the archive open at `fd` from offset 0. Corrupt for anything amiss
// (the words say what, a hostile path shown safely), Unsupported for a
// manifest of a newer format; a sink's failure as it came.
Result<CheckedArchive> check_archive(int fd, EntrySink* sink);

}  // namespace kelvo::backup
