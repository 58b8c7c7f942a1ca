/*
 * Judges paths by their text alone, without looking at the disk, and tells which unit each one
 * belongs to. A path is split at its slashes and the form of its names is checked first; then its
 * first name is matched against the few a home may hold, and below bridge/ the remaining names go
 * through the same filter that bridge_name_wanted offers to callers.
 */
#include "kelvo/backup/home_contents.h"

#include <fmt/format.h>

#include "kelvo/core/text/unicode.h"

namespace kelvo::backup {
namespace {

constexpr std::size_t MAX_PATH_BYTES = 1024;
constexpr std::size_t MAX_NAME_BYTES = 255;

// Empty names are kept so that name_problem can refuse them: "/a" gives "" and "a", and "a/" gives
// "a" and "". There is at least one name even for an empty path, so names[0] can be read
// unchecked. The views point into the text behind `path`.
std::vector<std::string_view> names_of(std::string_view path) {
  std::vector<std::string_view> names;
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    names.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return names;
    start = slash + 1;
  }
}

std::optional<std::string> name_problem(std::string_view name) {
  if (name.empty()) return "it is absolute, or holds an empty name";
  if (name == "." || name == "..") return fmt::format("the name \"{}\" leads out of its folder", name);
  if (name.size() > MAX_NAME_BYTES) return "a name is longer than 255 bytes";
  for (const char c : name) {
    // Without the cast, the bytes of a UTF-8 character would be negative where char is signed, and
    // would count as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "a name holds a control character";
  }
  return std::nullopt;
}

bool is_temporary(std::string_view name) { return name.starts_with(".") && name.ends_with(".tmp"); }

}  // namespace

bool bridge_name_wanted(std::string_view name, bool top) {
  if (is_temporary(name)) return false;
  return !top || (name != "lock" && name != "status.json" && name != "session.linking");
}

std::optional<std::string> entry_path_problem(std::string_view path, bool directory) {
  if (path.size() > MAX_PATH_BYTES) return "it is longer than 1024 bytes";
  if (!core::text::is_valid_utf8(path)) return "it is not UTF-8";
  const std::vector<std::string_view> names = names_of(path);
  for (const std::string_view name : names) {
    if (auto problem = name_problem(name)) return problem;
  }
  if (names.size() == 1) {
    if (names[0] == BRIDGE_PATH) return directory ? std::nullopt : std::optional<std::string>("bridge/ is a folder");
    if (names[0] == DATABASE_PATH || names[0] == SETTINGS_PATH || names[0] == TOKEN_PATH) {
      return directory ? std::optional<std::string>(fmt::format("{} is a file", names[0])) : std::nullopt;
    }
    return "no home holds such a file";
  }
  if (names[0] != BRIDGE_PATH) return "no home holds such a path";
  for (std::size_t i = 1; i < names.size(); ++i) {
    // Only i == 1 is a direct child of bridge/: "bridge/lock" is refused, while
    // "bridge/session/lock" passes.
    if (!bridge_name_wanted(names[i], i == 1)) return fmt::format("a backup never holds the bridge's {}", names[i]);
  }
  return std::nullopt;
}

std::string unit_of(std::string_view path) {
  const std::vector<std::string_view> names = names_of(path);
  if (names[0] != BRIDGE_PATH) return std::string(names[0]);
  if (names.size() == 1) return "";
  return fmt::format("{}/{}", names[0], names[1]);
}

}  // namespace kelvo::backup
