/*
 * Walks a tar archive once and accepts it only if its entries, its manifest and its database
 * header agree. check_archive takes entries from the TarReader one at a time; read_entry applies
 * the rules on order, kind and path, then read_file streams a file's bytes through the hash and
 * into the sink. Both record what they saw in one Found, which later entries are tested against.
 * After the last entry, compare sets Found against the parsed manifest, and the database's schema
 * version is taken from its saved first bytes. The first failure ends the walk.
 */
#include "kelvo/backup/archive_check.h"

#include <fmt/format.h>
#include <unistd.h>

#include <map>

#include "kelvo/backup/checksum.h"
#include "kelvo/backup/home_contents.h"
#include "kelvo/backup/tar_archive.h"
#include "kelvo/core/text/terminal_text.h"

namespace kelvo::backup {
namespace {

// SQLite's file header: the magic text, and the schema version at bytes 60-63 (big-endian).
constexpr std::string_view SQLITE_MAGIC{"SQLite format 3\0", 16};
constexpr std::size_t SQLITE_HEADER_BYTES = 100;
constexpr std::size_t USER_VERSION_OFFSET = 60;

std::string shown(std::string_view path) { return core::text::terminal_line(path, 100); }

// Nullopt when fewer than 100 bytes were saved or the magic differs. The version is built high
// byte first: bytes 00 00 01 02 give 0x0102, that is 258. The cast to unsigned char matters where
// char is signed, since a byte of 0x80 or more would otherwise be sign-extended and set all the
// higher bits.
std::optional<std::uint32_t> schema_in_header(std::string_view head) {
  if (head.size() < SQLITE_HEADER_BYTES || !head.starts_with(SQLITE_MAGIC)) return std::nullopt;
  std::uint32_t version = 0;
  for (std::size_t i = 0; i < 4; ++i) version = (version << 8) | static_cast<unsigned char>(head[USER_VERSION_OFFSET + i]);
  return version;
}

// "a/b/c" gives "a/b"; a path without a slash gives "", which read_entry takes as the top level,
// needing no folder before it.
std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

// What one reading found.
struct Found {
  // Keyed by archive path, so the same map answers whether a path came before, whether its parent
  // is a folder, and what compare must find in the manifest. The manifest itself is not entered.
  std::map<std::string, ManifestEntry> entries;
  // Set once the manifest was read whole, even if it is empty; from then on read_entry refuses any
  // further entry.
  std::optional<std::string> manifest_text;
  std::string database_head;
};

// Reads one file entry to its end. The sink gets begin_file, then write for each piece, then
// end_file only once the size proved right; after a failure in between, end_file is not called, so
// a sink must cope with a file left open. The manifest goes to memory and never to the sink.
Status read_file(TarReader& tar, const TarEntry& entry, EntrySink* sink, Found& found) {
  const bool is_manifest = entry.path == MANIFEST_PATH;
  // The declared size is refused before anything is read; the check in the loop holds the bytes
  // really received to the same limit, so memory use does not rest on the header alone.
  if (is_manifest && entry.size > MAX_MANIFEST_BYTES) return Status::corrupt("its manifest is larger than 32 MiB");
  if (!is_manifest && sink != nullptr) {
    if (Status begun = sink->begin_file(entry.path); !begun.ok()) return begun;
  }
  Sha256 digest;
  std::string manifest;
  std::uint64_t size = 0;
  while (true) {
    const auto piece = tar.read();
    if (!piece.ok()) return piece.status();
    if (piece->empty()) break;
    size += piece->size();
    if (is_manifest) {
      if (manifest.size() + piece->size() > MAX_MANIFEST_BYTES) return Status::corrupt("its manifest is larger than 32 MiB");
      manifest.append(*piece);
      continue;
    }
    digest.add(*piece);
    // The header may be spread over several pieces: after a first piece of 60 bytes, only 40 are
    // taken from the next. Saving it here spares a second read of the database.
    if (entry.path == DATABASE_PATH && found.database_head.size() < SQLITE_HEADER_BYTES) {
      found.database_head.append(piece->substr(0, SQLITE_HEADER_BYTES - found.database_head.size()));
    }
    if (sink != nullptr) {
      if (Status written = sink->write(*piece); !written.ok()) return written;
    }
  }
  if (size != entry.size) return Status::corrupt(fmt::format("{} is cut short", shown(entry.path)));
  if (is_manifest) {
    found.manifest_text = std::move(manifest);
    return {};
  }
  if (sink != nullptr) {
    if (Status ended = sink->end_file(); !ended.ok()) return ended;
  }
  // Recorded last, so an entry in the map has been read to its full size and, with a sink,
  // accepted by it.
  found.entries[entry.path] = {.path = entry.path, .directory = false, .mode = entry.mode, .size = size, .sha256 = digest.hex()};
  return {};
}

Status read_entry(TarReader& tar, const TarEntry& entry, EntrySink* sink, Found& found) {
  if (found.manifest_text) return Status::corrupt("it holds entries after its manifest");
  // Tested before anything is added, so the map cannot grow past MAX_ENTRIES.
  if (found.entries.size() >= MAX_ENTRIES) return Status::corrupt(fmt::format("it holds more than {} entries", MAX_ENTRIES));
  if (entry.kind == TarEntry::Kind::Other) {
    return Status::corrupt(fmt::format("it holds {}, {}: a backup holds only files and folders", shown(entry.path), entry.kind_name));
  }
  const bool directory = entry.kind == TarEntry::Kind::Directory;
  // Only a manifest that is a file skips the path rules; a folder under the manifest's name is
  // judged like any other path.
  if (entry.path != MANIFEST_PATH || directory) {
    if (auto problem = entry_path_problem(entry.path, directory)) {
      return Status::corrupt(fmt::format("it holds \"{}\": {}", shown(entry.path), *problem));
    }
  }
  if (found.entries.contains(entry.path)) return Status::corrupt(fmt::format("it holds {} twice", shown(entry.path)));
  const std::string parent = parent_of(entry.path);
  if (!parent.empty()) {
    // Looking one level up is enough: the parent had to pass this same test when it was added, so
    // by induction the whole chain above it is made of folders already seen.
    const auto holder = found.entries.find(parent);
    if (holder == found.entries.end() || !holder->second.directory) {
      return Status::corrupt(fmt::format("it holds {} before the folder {}", shown(entry.path), shown(parent)));
    }
  }
  if (!directory) return read_file(tar, entry, sink, found);
  if (sink != nullptr) {
    if (Status made = sink->directory(entry.path); !made.ok()) return made;
  }
  found.entries[entry.path] = {.path = entry.path, .directory = true, .mode = entry.mode};
  return {};
}

// Whether the manifest lists exactly what was found; the first difference in words.
Status compare(const Manifest& manifest, const Found& found) {
  // Points into manifest.entries, which must stay unchanged while this map is in use. emplace
  // keeps the first entry of a path and reports a second one, which is how duplicates show.
  std::map<std::string, const ManifestEntry*> listed;
  for (const ManifestEntry& entry : manifest.entries) {
    if (!listed.emplace(entry.path, &entry).second) return Status::corrupt(fmt::format("its manifest lists {} twice", entry.path));
  }
  const auto mismatch = [](const std::string& path, std::string_view what) {
    return Status::corrupt(fmt::format("its manifest does not match its contents: {} {}", shown(path), what));
  };
  for (const auto& [path, entry] : found.entries) {
    const auto it = listed.find(path);
    if (it == listed.end()) return mismatch(path, "is not in the manifest");
    const ManifestEntry& want = *it->second;
    if (want.directory != entry.directory) return mismatch(path, "is of another kind");
    if (want.size != entry.size) return mismatch(path, fmt::format("has {} bytes, the manifest says {}", entry.size, want.size));
    if (want.sha256 != entry.sha256) return mismatch(path, "has another SHA-256 (its bytes were changed)");
    if (want.mode != entry.mode) return mismatch(path, "has another mode");
  }
  // The loop above proved that everything found is listed; this one proves the reverse, so
  // together the two sets of paths are equal.
  for (const auto& [path, entry] : listed) {
    if (!found.entries.contains(path)) return mismatch(path, "is missing from the archive");
  }
  return {};
}

}  // namespace

// The sink receives files before the manifest has been seen, so what it was given counts as
// checked only when this returns a value. `fd` must be seekable: a pipe fails at the lseek. A null
// `sink` checks without unpacking.
Result<CheckedArchive> check_archive(int fd, EntrySink* sink) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return Status::io_error("the archive cannot be read from its start");
  TarReader tar(fd);
  Found found;
  while (true) {
    auto entry = tar.next();
    if (!entry.ok()) return entry.status();
    if (!*entry) break;
    if (Status read = read_entry(tar, **entry, sink, found); !read.ok()) return read;
  }
  if (!found.manifest_text) return Status::corrupt("it holds no manifest (it is cut short, or no Kelvo backup)");
  auto manifest = read_manifest(*found.manifest_text);
  if (!manifest.ok()) return manifest.status();
  if (Status same = compare(*manifest, found); !same.ok()) return same;
  const auto database = found.entries.find(std::string(DATABASE_PATH));
  if (database == found.entries.end() || database->second.directory) return Status::corrupt("it holds no kelvo.db");
  const auto schema = schema_in_header(found.database_head);
  if (!schema) return Status::corrupt("its kelvo.db is not a SQLite database");
  // Matching hashes show only that the file is the one listed; this ties the manifest's own schema
  // version to the one stored in the database.
  if (*schema != static_cast<std::uint32_t>(manifest->schema_version)) {
    return Status::corrupt(fmt::format("its kelvo.db has schema version {}, its manifest says {}", *schema, manifest->schema_version));
  }
  return CheckedArchive{std::move(*manifest), std::move(*found.manifest_text)};
}

}  // namespace kelvo::backup
