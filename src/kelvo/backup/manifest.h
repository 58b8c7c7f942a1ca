#pragma once
// The manifest of a backup, manifest.json, the archive's last entry: what
// made it and when, from which home, the database's schema version, and
// each entry of the archive (path, kind, mode; a file's size and SHA-256).
// Reading checks every member's kind and every path (home_contents.h), and
// refuses a manifest of a newer format as Unsupported, anything malformed
// as Corrupt; the text of the manifest is never quoted.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/core/status/status.h"

namespace kelvo::backup {

inline constexpr std::string_view MANIFEST_PATH = "manifest.json";
inline constexpr int FORMAT_VERSION = 1;
// Far above what a home holds: the spool's 10,000 messages (and their voice
// notes), 1,000 refused ones, the session's keys.
inline constexpr std::size_t MAX_ENTRIES = 100'000;
inline constexpr std::size_t MAX_MANIFEST_BYTES = 32u << 20;

struct ManifestEntry {
  std::string path{};
  bool directory = false;
  mode_t mode = 0;          // permission bits
  std::uint64_t size = 0;   // files only
  std::string sha256{};     // files only: 64 lower-case hex digits
  bool operator==(const ManifestEntry&) const = default;
};

struct Manifest {
  int format_version = FORMAT_VERSION;
  std::string kelvo_version;
  std::string created_at;  // UTC, "2026-12-30T15:12:25Z"
  std::string home;        // the KELVO_HOME it was taken from
  int schema_version = 0;  // kelvo.db's
  std::vector<ManifestEntry> entries{};
};

std::string manifest_text(const Manifest& manifest);
Result<Manifest> read_manifest(std::string_view text);

// The units (home_contents.h) the entries make up, in their order.
std::vector<std::string> units_in(const Manifest& manifest);

}  // namespace kelvo::backup
