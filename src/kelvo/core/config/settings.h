#pragma once
// The settings of the service: $KELVO_HOME/config.json (a JSON object) with
// each member overridable by an environment variable of the same name.
//
// The program reads the settings once at start-up and builds its modules
// (routes, engine, gateway) from that copy; read_settings() reads the file
// and the environment afresh on every call, for the internal configuration
// endpoint.
// A malformed file or a value of the wrong kind throws SettingsError whose text
// is one line naming the file (or variable) and the setting. Reading never
// writes; a broken file is reported, never replaced.
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelvo/core/logging/log.h"
#include "kelvo/core/text/json.h"

namespace kelvo::core::config {

struct Settings {
  std::string MASTER_NUMBER;                 // "" refuses every sender
  std::vector<std::string> GROQ_API_KEYS;    // empty: the no-keys answers
  std::string GROQ_MODEL = "llama-3.3-70b-versatile";
  std::string WHISPER_MODEL = "whisper-large-v3-turbo";
  std::string TAVILY_API_KEY;
  std::string GROQ_BASE_URL = "https://api.groq.com/openai/v1";
  std::string TAVILY_BASE_URL = "https://api.tavily.com";
  std::string SERVER_HOST = "127.0.0.1";
  int SERVER_PORT = 8000;
  logging::Level LOG_LEVEL = logging::Level::Info;
  int HISTORY_LIMIT = 20;
  std::string TIMEZONE;                      // IANA name; the machine's zone by default

  std::filesystem::path KELVO_HOME;          // where config.json and kelvo.db live
};

class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Looks a variable up; the process environment by default, a map in tests.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;
Environment process_environment();

// $KELVO_HOME, else ~/.kelvo.
std::filesystem::path kelvo_home(const Environment& env);
inline std::filesystem::path settings_file(const std::filesystem::path& home) { return home / "config.json"; }

// The file's JSON object; an empty object when the file does not exist.
// Throws SettingsError when it cannot be read, is not JSON or not an object.
Json read_settings_file(const std::filesystem::path& file);

// Defaults, then the file's members, then the environment. Throws SettingsError.
Settings read_settings(const Environment& env = process_environment());

// Writes the document atomically (temporary file, fsync, rename) with mode 0600,
// creating the home directory with mode 0700. On failure the old file is intact.
void write_settings_file(const std::filesystem::path& home, const Json& document);

// "k1, k2,,k3" -> {"k1", "k2", "k3"}: items trimmed, empty ones dropped.
std::vector<std::string> split_key_list(const std::string& list);

}  // namespace kelvo::core::config
