/*
 * Builds the checked settings in layers: the defaults of the struct, then the file's members, then
 * the environment, a later layer overwriting an earlier one where it has a value. Both layers
 * share the validators, and a Source passed along with the value decides how an error names its
 * origin. The first bad value throws SettingsError, so a caller gets complete settings or none.
 * The home directory is settled from the environment first, because it decides which file is read.
 */
#include "kelvo/core/config/settings.h"

#include <date/tz.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <sstream>

#include "kelvo/core/files/private_directory.h"
#include "kelvo/core/local/local_callers.h"
#include "kelvo/core/text/json_writer.h"
#include "kelvo/core/text/unicode.h"

namespace kelvo::core::config {
namespace {

namespace fs = std::filesystem;

// Where a value came from, for the one-line error.
struct Source {
  // Used only for errors about the file; for a variable, fail() builds its text from the name
  // alone, so this stays empty there.
  std::string where;  // the file path or "environment variable"
  bool from_environment = false;
};

// Being noreturn lets the validators below end in a call to it without returning a value.
[[noreturn]] void fail(const Source& source, const std::string& name, const std::string& problem) {
  if (source.from_environment) {
    throw SettingsError(SettingsError::Source::Environment, fmt::format("environment variable {}: {}", name, problem));
  }
  throw SettingsError(SettingsError::Source::File, fmt::format("{}: setting {} {}", source.where, name, problem));
}

std::string kind_of(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: return "a text";
    case Json::value_t::array: return "a list";
    case Json::value_t::object: return "an object";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::null: return "null";
    // Integers, unsigned integers and floating-point numbers are separate JSON types here and
    // share this wording.
    default: return "a number";
  }
}

// Nothing is converted: a MASTER_NUMBER written as a bare number in the file is refused, not
// turned into text.
std::string text_value(const Json& value, const Source& source, const std::string& name) {
  if (!value.is_string()) fail(source, name, "must be a text, got " + kind_of(value));
  return value.get<std::string>();
}

// Any number is reported as the file writes it, however large.
int integer_in_range(const Json& value, const Source& source, const std::string& name, int low, int high) {
  const std::string range = fmt::format("must be an integer from {} to {}", low, high);
  if (!value.is_number()) fail(source, name, range + ", got " + kind_of(value));
  // The unsigned case is compared as unsigned, since a value above the int64 range could turn
  // negative in a signed read and pass as small. Floating-point numbers are out of range whatever
  // their value, so 20.0 is refused where 20 is accepted.
  const bool in_range = value.is_number_unsigned()   ? value.get<std::uint64_t>() <= static_cast<std::uint64_t>(high)
                        : value.is_number_integer() ? value.get<std::int64_t>() <= high
                                                    : false;
  // The signed read happens only once the upper bound holds, so it cannot overflow. For a port,
  // 70000 fails the first test; -1 passes that one and fails here against 1.
  if (!in_range || value.get<std::int64_t>() < low) {
    fail(source, name, fmt::format("{}, got {}", range, text::to_json_text(value)));
  }
  return value.get<int>();
}

int integer_from_text(const std::string& text, const Source& source, const std::string& name, int low, int high) {
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // The whole text must be consumed: "8000x" parses as 8000 but stops before the x and is refused.
  // A leading plus sign, an empty text and a number too big for 64 bits fail as well.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    fail(source, name, fmt::format("must be an integer from {} to {}, got \"{}\"", low, high, text));
  }
  return integer_in_range(Json(number), source, name, low, high);
}

std::string valid_zone(const std::string& zone, const Source& source) {
  try {
    // Called only for its exception on an unknown name; the zone found is dropped and the name is
    // kept as written.
    date::locate_zone(zone);
  } catch (const std::exception&) {
    fail(source, "TIMEZONE", fmt::format("must be an IANA time zone name such as Europe/London, got \"{}\"", zone));
  }
  return zone;
}

logging::Level valid_level(const std::string& name, const Source& source) {
  const auto level = logging::parse_level(name);
  if (!level) fail(source, "LOG_LEVEL", fmt::format("must be DEBUG, INFO, SUCCESS, WARNING or ERROR, got \"{}\"", name));
  return *level;
}

std::string valid_local_auth(const std::string& value, const Source& source) {
  // Compared exactly, so "Auto" is refused. A new mode has to be added to this list and to the
  // message below.
  for (const std::string_view allowed : {local::LOCAL_AUTH_AUTO, local::LOCAL_AUTH_REQUIRED, local::LOCAL_AUTH_OFF}) {
    if (value == allowed) return value;
  }
  fail(source, "LOCAL_AUTH", fmt::format("must be \"auto\", \"required\" or \"off\", got \"{}\"", value));
}

std::string machine_zone() {
  try {
    return date::current_zone()->name();
  } catch (const std::exception&) {
    return "UTC";
  }
}

// The settings that are plain texts, in the file and in the environment alike.
struct TextSetting {
  const char* name;
  std::string Settings::*member;
};
// One table serves both layers through member pointers. A new plain text setting needs a row here
// and its name in SETTING_NAMES, which the settings file reader uses to name the setting that
// holds a syntax error. Settings that need checking or splitting are handled by name in both
// functions below.
constexpr TextSetting TEXT_SETTINGS[] = {
    {"MASTER_NUMBER", &Settings::MASTER_NUMBER},   {"GROQ_MODEL", &Settings::GROQ_MODEL},
    {"WHISPER_MODEL", &Settings::WHISPER_MODEL},   {"VISION_MODEL", &Settings::VISION_MODEL},
    {"TAVILY_API_KEY", &Settings::TAVILY_API_KEY},
    {"GROQ_BASE_URL", &Settings::GROQ_BASE_URL},   {"TAVILY_BASE_URL", &Settings::TAVILY_BASE_URL},
    {"SERVER_HOST", &Settings::SERVER_HOST},
};

constexpr int MAX_HISTORY = 100000;
constexpr int MAX_QUIET_DAYS = 3650;

// Applies one member of the file. Unknown members are kept in the file but do nothing.
void apply_file_member(Settings& s, const std::string& name, const Json& value, const Source& source) {
  for (const auto& setting : TEXT_SETTINGS) {
    if (name == setting.name) {
      s.*setting.member = text_value(value, source, name);
      return;
    }
  }
  if (name == "GROQ_API_KEYS") {
    if (!value.is_array()) fail(source, name, "must be a list of texts, got " + kind_of(value));
    // The file's list replaces what was there. Blank items are skipped, but a single item that is
    // not a text refuses the whole file.
    s.GROQ_API_KEYS.clear();
    for (const auto& key : value) {
      if (!key.is_string()) fail(source, name, "must be a list of texts, got an item that is " + kind_of(key));
      if (std::string trimmed = text::trim(key.get<std::string>()); !trimmed.empty()) {
        s.GROQ_API_KEYS.push_back(std::move(trimmed));
      }
    }
  } else if (name == "SERVER_PORT") {
    s.SERVER_PORT = integer_in_range(value, source, name, 1, 65535);
  } else if (name == "LOG_LEVEL") {
    s.LOG_LEVEL = valid_level(text_value(value, source, name), source);
  } else if (name == "HISTORY_LIMIT") {
    s.HISTORY_LIMIT = integer_in_range(value, source, name, 1, MAX_HISTORY);
  } else if (name == "QUIET_WARNING_DAYS") {
    s.QUIET_WARNING_DAYS = integer_in_range(value, source, name, 0, MAX_QUIET_DAYS);
  } else if (name == "TIMEZONE") {
    s.TIMEZONE = valid_zone(text_value(value, source, name), source);
  } else if (name == "LOCAL_AUTH") {
    s.LOCAL_AUTH = valid_local_auth(text_value(value, source, name), source);
  }
}

// A variable's value, trimmed; refused when it is not UTF-8 (it would be
// stored, sent and shown as it is).
std::optional<std::string> environment_value(const Environment& env, const std::string& name) {
  // A variable that is set but empty is still a value: for a plain text setting it blanks what the
  // file says, and for a number it is an error.
  const auto value = env(name);
  if (!value) return std::nullopt;
  if (!text::is_valid_utf8(*value)) fail(Source{"", true}, name, "is not valid UTF-8");
  return text::trim(*value);
}

void apply_environment(Settings& s, const Environment& env) {
  const Source source{"", true};
  for (const auto& setting : TEXT_SETTINGS) {
    if (auto value = environment_value(env, setting.name)) s.*setting.member = *value;
  }
  // Here the keys are one comma-separated text, unlike the JSON list in the file; a blank variable
  // leaves no keys.
  if (auto keys = environment_value(env, "GROQ_API_KEYS")) s.GROQ_API_KEYS = split_key_list(*keys);
  if (auto port = environment_value(env, "SERVER_PORT")) {
    s.SERVER_PORT = integer_from_text(*port, source, "SERVER_PORT", 1, 65535);
  }
  if (auto limit = environment_value(env, "HISTORY_LIMIT")) {
    s.HISTORY_LIMIT = integer_from_text(*limit, source, "HISTORY_LIMIT", 1, MAX_HISTORY);
  }
  if (auto days = environment_value(env, "QUIET_WARNING_DAYS")) {
    s.QUIET_WARNING_DAYS = integer_from_text(*days, source, "QUIET_WARNING_DAYS", 0, MAX_QUIET_DAYS);
  }
  if (auto level = environment_value(env, "LOG_LEVEL")) s.LOG_LEVEL = valid_level(*level, source);
  if (auto zone = environment_value(env, "TIMEZONE")) s.TIMEZONE = valid_zone(*zone, source);
  if (auto auth = environment_value(env, "LOCAL_AUTH")) s.LOCAL_AUTH = valid_local_auth(*auth, source);
}

}  // namespace

std::vector<std::string> Settings::secrets() const {
  std::vector<std::string> keys = GROQ_API_KEYS;
  // Added even when no Tavily key is set, so the list can hold an empty item.
  keys.push_back(TAVILY_API_KEY);
  return keys;
}

Environment process_environment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    // Copied at once, because the buffer getenv points into may change with a later change of the
    // environment.
    return std::string(value);
  };
}

fs::path kelvo_home(const Environment& env) {
  // An empty KELVO_HOME counts as unset. Without a usable HOME either, the result is .kelvo under
  // the current directory.
  if (auto home = env("KELVO_HOME"); home && !home->empty()) return fs::path(*home);
  const auto user_home = env("HOME");
  return fs::path(user_home && !user_home->empty() ? *user_home : ".") / ".kelvo";
}

fs::path home_directory(const Environment& env) {
  fs::path home = kelvo_home(env);
  const auto variable = env("KELVO_HOME");
  const bool named = variable && !variable->empty();
  const std::string where =
      named ? fmt::format("KELVO_HOME ({})", home.string()) : fmt::format("{} (KELVO_HOME unset)", home.string());
  const std::string fix =
      named ? "set KELVO_HOME to a directory (it is created when missing), or unset it to use ~/.kelvo"
            : "move it away, or set KELVO_HOME to a directory";
  // The default home is blamed on the file side, since no variable was set that could be at fault.
  const auto source = named ? SettingsError::Source::Environment : SettingsError::Source::File;
  struct stat info {};
  if (::stat(home.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return home;
    throw SettingsError(source, 
        fmt::format("{} is {}, not a directory; {}", where, files::file_type_name(info.st_mode), fix));
  }
  // A missing home is no error: reading then finds no settings file and the defaults apply.
  if (errno == ENOENT) return home;
  if (errno == ENOTDIR) throw SettingsError(source, fmt::format("{} runs through a file that is not a directory; {}", where, fix));
  throw SettingsError(source, fmt::format("{} cannot be examined: {}", where, std::generic_category().message(errno)));
}

Settings settings_from(const Json& document, const Environment& env) {
  Settings settings;
  settings.KELVO_HOME = kelvo_home(env);
  const Source source{settings_file(settings.KELVO_HOME).string(), false};
  // The file is checked in full before the environment is applied, so a bad value in it is an
  // error even when a variable would have replaced it.
  for (const auto& [name, value] : document.items()) apply_file_member(settings, name, value, source);
  apply_environment(settings, env);
  // Filled in last, so the machine's zone is looked up only when neither the file nor the
  // environment names one.
  if (settings.TIMEZONE.empty()) settings.TIMEZONE = machine_zone();
  return settings;
}

Settings read_settings(const Environment& env) {
  return settings_from(read_settings_file(settings_file(home_directory(env))), env);
}

std::vector<std::string> split_key_list(const std::string& list) {
  std::vector<std::string> keys;
  std::stringstream stream(list);
  for (std::string item; std::getline(stream, item, ',');) {
    std::string key = text::trim(item);
    if (!key.empty()) keys.push_back(std::move(key));
  }
  return keys;
}

}  // namespace kelvo::core::config
