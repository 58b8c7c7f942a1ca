#pragma once
// Homes for the backup and restore tests: one with every kind of file a
// home holds (and those a backup leaves out), a snapshot of a tree to see
// that nothing changed, and archives read or written entry by entry, so a
// test can build a damaged or hostile one.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kelvo::backup::testing {

// A home with kelvo.db (identity bot_name `bot_name`, one message), config.json,
// local.token, the bridge's session, spool and (when `cloud`) cloud/ state, and
// what a backup must leave out: the locks, status.json, a link under way, a
// temporary file, a symbolic link, sockets in bridge/ and run/.
void make_home(const std::filesystem::path& home, const std::string& bot_name, bool cloud = true);

// Every entry under `root` (itself excluded) by relative path: its kind and
// mode, and a file's bytes.
struct Node {
  char kind;  // 'f', 'd', 'l' (link), 's' (socket), '?'
  mode_t mode;
  std::string bytes;
  bool operator==(const Node&) const = default;
};
using Tree = std::map<std::string, Node>;
Tree tree_of(const std::filesystem::path& root);

// An archive's entries as libarchive writes them: a link or a device too.
struct RawEntry {
  std::string path;
  mode_t type;  // AE_IFREG, AE_IFDIR, AE_IFLNK, AE_IFCHR
  mode_t mode = 0600;
  std::string bytes = {};     // a file's
  std::string link = {};      // a symbolic link's target
  std::string hardlink = {};  // a hard link's target (type AE_IFREG)
};
std::vector<RawEntry> read_entries(const std::filesystem::path& archive);
void write_entries(const std::filesystem::path& archive, const std::vector<RawEntry>& entries);

}  // namespace kelvo::backup::testing
