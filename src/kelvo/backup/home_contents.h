#pragma once
// What of a home a backup holds, and the only paths an archive may carry:
//   kelvo.db      a consistent copy of the database (SQLite's online backup)
//   config.json   the settings, when there are any
//   local.token   the home's local secret, when there is one
//   bridge/...    the bridge's state: every folder and regular file under
//                 bridge/ but lock, status.json (a running bridge's own),
//                 session.linking/ (a link under way), the temporary files
//                 of a write under way (".NAME....tmp"), sockets and links
// Never the lock files, run/ (sockets), the database's -wal and -shm files
// or anything else in the home. Paths are relative, with "/" between plain
// names: no "", ".", ".." or control character in a name.
// A restore replaces whole units: one of the three files, or one entry of
// bridge/ (bridge/session, bridge/cloud, bridge/spool, ...).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::backup {

inline constexpr std::string_view DATABASE_PATH = "kelvo.db";
inline constexpr std::string_view SETTINGS_PATH = "config.json";
inline constexpr std::string_view TOKEN_PATH = "local.token";
inline constexpr std::string_view BRIDGE_PATH = "bridge";
// The files beside the database that belong to it (and go with it when a
// restore replaces it).
inline constexpr std::string_view DATABASE_COMPANIONS[] = {"kelvo.db-wal", "kelvo.db-shm", "kelvo.db.stopped-cleanly"};

// Whether an entry named `name` inside bridge/ (at any depth; `top` for a
// direct child of bridge/) belongs in a backup.
bool bridge_name_wanted(std::string_view name, bool top);

// Why `path` cannot be an entry of a backup (a file, or a directory when
// `directory`), as a clause ("the name \"..\" leads out of its folder");
// nothing when it can.
std::optional<std::string> entry_path_problem(std::string_view path, bool directory);

// The unit a path belongs to: "kelvo.db", "config.json", "local.token",
// "bridge/<name>"; "" for "bridge" itself, which holds units.
std::string unit_of(std::string_view path);

// The bridge's units that say which way the home reaches WhatsApp: a
// restore that brings one replaces the other too.
inline constexpr std::string_view MODE_UNITS[] = {"bridge/session", "bridge/cloud"};

}  // namespace kelvo::backup
