#pragma once
// The settings of the service: $KELVO_HOME/config.json (a JSON object) with
// each member overridable by an environment variable of the same name.
//
// The program reads the settings once at start-up and builds its modules
// (routes, engine, gateway) from that copy; read_settings() reads the file
// and the environment afresh on every call, for the internal configuration
// endpoint.
// A malformed file or a value of the wrong kind throws SettingsError whose text
// is one line naming the file (or variable) and the setting; it never quotes
// the file's text, so a key next to the fault stays hidden. Reading never
// writes; a broken file is reported, never replaced.
#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/core/files/file_writes.h"
#include "kelvo/core/logging/log.h"
#include "kelvo/core/status/status.h"
#include "kelvo/core/text/json.h"

namespace kelvo::core::config {

struct Settings {
  std::string MASTER_NUMBER;                 // "" refuses every sender
  std::vector<std::string> GROQ_API_KEYS;    // empty: the no-keys answers
  std::string GROQ_MODEL = "llama-3.3-70b-versatile";
  std::string WHISPER_MODEL = "whisper-large-v3-turbo";
  std::string VISION_MODEL = "meta-llama/llama-4-scout-17b-16e-instruct";  // describes the pictures
  std::string TAVILY_API_KEY;
  std::string GROQ_BASE_URL = "https://api.groq.com/openai/v1";
  std::string TAVILY_BASE_URL = "https://api.tavily.com";
  std::string SERVER_HOST = "127.0.0.1";
  int SERVER_PORT = 8000;
  logging::Level LOG_LEVEL = logging::Level::Info;
  int HISTORY_LIMIT = 20;
  std::string TIMEZONE;                      // IANA name; the machine's zone by default
  // Whether local processes must show $KELVO_HOME/local.token on the TCP
  // routes: "auto" (once the home has a bridge of its own), "required", "off".
  std::string LOCAL_AUTH = "auto";
  // `kelvo doctor` warns when nothing arrived for longer while the bridge is connected; 0: never.
  int QUIET_WARNING_DAYS = 7;

  std::filesystem::path KELVO_HOME;          // where config.json and kelvo.db live

  // The keys: masked in every line a log or a report shows.
  std::vector<std::string> secrets() const;
};

// The members above that the file and the environment can set.
inline constexpr std::array<std::string_view, 15> SETTING_NAMES = {
    "MASTER_NUMBER",   "GROQ_API_KEYS", "GROQ_MODEL",  "WHISPER_MODEL", "VISION_MODEL",  "TAVILY_API_KEY", "GROQ_BASE_URL",
    "TAVILY_BASE_URL", "SERVER_HOST",   "SERVER_PORT", "LOG_LEVEL",     "HISTORY_LIMIT", "TIMEZONE",      "LOCAL_AUTH",
    "QUIET_WARNING_DAYS"};

class SettingsError : public Error {
 public:
  enum class Source { File, Environment };  // where the value at fault came from
  SettingsError(Source source, const std::string& message) : Error(Code::InvalidInput, message), source_(source) {}
  Source source() const { return source_; }

 private:
  Source source_;
};

// Looks a variable up; the process environment by default, a map in tests.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;
Environment process_environment();

// $KELVO_HOME, else ~/.kelvo.
std::filesystem::path kelvo_home(const Environment& env);

// kelvo_home(), once it is known to be a directory or not there yet (it is
// then created where needed). Throws SettingsError naming KELVO_HOME (or the
// default it stands for) when the path is a file of another kind or runs
// through one, so that one cause gives one line.
std::filesystem::path home_directory(const Environment& env);
inline std::filesystem::path settings_file(const std::filesystem::path& home) { return home / "config.json"; }

inline constexpr std::size_t MAX_SETTINGS_FILE_BYTES = std::size_t{1} << 20;

// The file's JSON object; an empty object when there is no file. A symbolic
// link is followed. Throws SettingsError for a dangling link or a link loop,
// for anything but a regular file (said what it is, and never opened, so a
// FIFO cannot block), for a file over MAX_SETTINGS_FILE_BYTES, and for text
// that is not a JSON object (the line, column and kind of problem, and the
// setting whose value holds it).
Json read_settings_file(const std::filesystem::path& file);

// Defaults, then the members of `document` (the settings file of the home
// that `env` names), then the environment. Values that are lists of keys are
// trimmed item by item and blank items dropped. Throws SettingsError.
Settings settings_from(const Json& document, const Environment& env);

// settings_from() on the settings file of home_directory(env) as it is now.
Settings read_settings(const Environment& env = process_environment());

// Replaces the settings file of `home` by `document`, all at once: the new
// text is written and synced in an unnamed file (or, where the file system
// has none, a temporary `.config.json.XXXXXX` one), given a name only at the
// end and renamed over the old file, so a kill at any moment leaves the old
// file or the new one, and no copy of the keys beside them. Stale temporary
// files of that name pattern, left by a killed run, are removed first. The
// home is prepared as files::prepare_private_directory says; the file gets
// mode 0600. A symbolic link is followed and its target replaced in the
// target's own directory. Throws SettingsError (the old file intact) for
// what read_settings_file refuses too and for every failure to write
// (`writes` is the disk: tests make it fail).
void write_settings_file(const std::filesystem::path& home, const Json& document,
                         const files::FileWrites& writes = files::real_file_writes());

// "k1, k2,,k3" -> {"k1", "k2", "k3"}: items trimmed, empty ones dropped.
std::vector<std::string> split_key_list(const std::string& list);

}  // namespace kelvo::core::config
