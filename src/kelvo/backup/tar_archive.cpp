/*
 * Writes and reads tar archives through libarchive, turning its return codes into Status values.
 * On the writing side an entry's header goes first, a file's bytes follow it, and finish() closes
 * the archive. On the reading side next() moves to an entry and read() then gives its data piece
 * by piece. The libarchive handle holds the position between calls, so an object serves one pass,
 * in order.
 */
#include "kelvo/backup/tar_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <memory>
#include <new>

namespace kelvo::backup {
namespace {

constexpr std::size_t READ_BLOCK_BYTES = std::size_t{64} << 10;

struct EntryDeleter {
  void operator()(archive_entry* entry) const { archive_entry_free(entry); }
};
using UniqueEntry = std::unique_ptr<archive_entry, EntryDeleter>;

UniqueEntry new_entry(const std::string& path, mode_t type, mode_t mode, std::time_t modified) {
  UniqueEntry entry(archive_entry_new());
  if (!entry) throw std::bad_alloc();
  archive_entry_copy_pathname(entry.get(), path.c_str());
  archive_entry_set_filetype(entry.get(), type);
  // The mask drops the file type bits, so a mode taken straight from stat, such as 0100600, is
  // stored as 0600.
  archive_entry_set_perm(entry.get(), mode & 07777);
  archive_entry_set_mtime(entry.get(), modified, 0);
  return entry;
}

std::string words_of(archive* a) {
  // libarchive gives null when it holds no message, and building a std::string from null is
  // undefined.
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown problem";
}

std::string kind_name(archive_entry* entry) {
  // Asked before the file type, since a hard link may carry the type of the regular file it points
  // at.
  if (archive_entry_hardlink(entry) != nullptr) return "a hard link";
  switch (archive_entry_filetype(entry)) {
    case AE_IFLNK: return "a symbolic link";
    case AE_IFCHR: return "a character device";
    case AE_IFBLK: return "a block device";
    case AE_IFIFO: return "a FIFO";
    case AE_IFSOCK: return "a socket";
    default: return "an entry of an unknown kind";
  }
}

}  // namespace

TarWriter::TarWriter(int fd) : archive_(archive_write_new()) {
  if (archive_ == nullptr) throw std::bad_alloc();
  archive_write_set_format_pax_restricted(archive_);
  archive_write_open_fd(archive_, fd);
}

// Freeing also closes an archive left open, but the outcome is lost here, so only finish() can
// report a failed end.
TarWriter::~TarWriter() { archive_write_free(archive_); }

Status TarWriter::problem(const std::string& what) {
  return Status::io_error(what + ": " + words_of(archive_));
}

Status TarWriter::add_directory(const std::string& path, mode_t mode, std::time_t modified) {
  const UniqueEntry entry = new_entry(path, AE_IFDIR, mode, modified);
  if (archive_write_header(archive_, entry.get()) < ARCHIVE_WARN) return problem("the archive cannot take " + path);
  return {};
}

Status TarWriter::begin_file(const std::string& path, mode_t mode, std::uint64_t size, std::time_t modified) {
  const UniqueEntry entry = new_entry(path, AE_IFREG, mode, modified);
  // The size goes into the header, ahead of the data, so it must be known before the first
  // write().
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
  if (archive_write_header(archive_, entry.get()) < ARCHIVE_WARN) return problem("the archive cannot take " + path);
  return {};
}

Status TarWriter::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const la_ssize_t written = archive_write_data(archive_, bytes.data(), bytes.size());
    // A count of zero is an error too: bytes past the size given to begin_file() are not taken,
    // and the loop would otherwise never end.
    if (written <= 0) return problem("the archive cannot be written");
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

Status TarWriter::finish() {
  if (archive_write_close(archive_) != ARCHIVE_OK) return problem("the archive cannot be finished");
  return {};
}

TarReader::TarReader(int fd) : archive_(archive_read_new()), buffer_(READ_BLOCK_BYTES, '\0') {
  if (archive_ == nullptr) throw std::bad_alloc();
  // Tar alone, uncompressed: the one kind of archive kelvo backup writes.
  archive_read_support_format_tar(archive_);
  archive_read_open_fd(archive_, fd, READ_BLOCK_BYTES);
}

TarReader::~TarReader() { archive_read_free(archive_); }

Status TarReader::problem(const std::string& what) { return Status::corrupt(what + ": " + words_of(archive_)); }

Result<std::optional<TarEntry>> TarReader::next() {
  archive_entry* entry = nullptr;
  const int read = archive_read_next_header(archive_, &entry);
  // ARCHIVE_EOF is a positive code, which the test for failures below would let pass as an entry.
  if (read == ARCHIVE_EOF) return std::optional<TarEntry>();
  // Codes down to ARCHIVE_WARN still come with a usable entry; only worse ones end the reading.
  if (read < ARCHIVE_WARN) return problem("it is not a whole tar archive");
  // The entry belongs to libarchive, which reuses it at the following call, so its values are
  // copied out.
  TarEntry found;
  const char* path = archive_entry_pathname(entry);
  found.path = path != nullptr ? path : "";
  found.mode = archive_entry_perm(entry);
  const bool linked = archive_entry_hardlink(entry) != nullptr;
  if (!linked && archive_entry_filetype(entry) == AE_IFREG) {
    found.kind = TarEntry::Kind::File;
    found.size = archive_entry_size_is_set(entry) != 0 ? static_cast<std::uint64_t>(archive_entry_size(entry)) : 0;
  } else if (!linked && archive_entry_filetype(entry) == AE_IFDIR) {
    found.kind = TarEntry::Kind::Directory;
    if (found.path.ends_with("/")) found.path.pop_back();
  } else {
    found.kind_name = kind_name(entry);
  }
  return std::optional<TarEntry>(std::move(found));
}

Result<std::string_view> TarReader::read() {
  const la_ssize_t count = archive_read_data(archive_, buffer_.data(), buffer_.size());
  if (count < 0) return problem("it is not a whole tar archive");
  // The view points into buffer_, so it holds only until the next read().
  return std::string_view(buffer_.data(), static_cast<std::size_t>(count));
}

}  // namespace kelvo::backup
