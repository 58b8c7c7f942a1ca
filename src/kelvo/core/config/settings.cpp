#include "kelvo/core/config/settings.h"

#include <date/tz.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "kelvo/core/text/unicode.h"

namespace kelvo::core::config {
namespace {

namespace fs = std::filesystem;

// Where a value came from, for the one-line error.
struct Source {
  std::string where;  // the file path or "environment variable"
  bool from_environment = false;
};

[[noreturn]] void fail(const Source& source, const std::string& name, const std::string& problem) {
  if (source.from_environment) throw SettingsError(fmt::format("environment variable {}: {}", name, problem));
  throw SettingsError(fmt::format("{}: setting {} {}", source.where, name, problem));
}

std::string kind_of(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: return "a text";
    case Json::value_t::array: return "a list";
    case Json::value_t::object: return "an object";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::null: return "null";
    default: return "a number";
  }
}

std::string text_value(const Json& value, const Source& source, const std::string& name) {
  if (!value.is_string()) fail(source, name, "must be a text, got " + kind_of(value));
  return value.get<std::string>();
}

int integer_in_range(const Json& value, const Source& source, const std::string& name, int low, int high) {
  const std::string range = fmt::format("must be an integer from {} to {}", low, high);
  if (!value.is_number_integer()) fail(source, name, range + ", got " + kind_of(value));
  const auto number = value.get<std::int64_t>();
  if (number < low || number > high) fail(source, name, fmt::format("{}, got {}", range, number));
  return static_cast<int>(number);
}

int integer_from_text(const std::string& text, const Source& source, const std::string& name, int low, int high) {
  const std::string trimmed = text::trim(text);
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), number);
  if (error != std::errc() || end != trimmed.data() + trimmed.size() || trimmed.empty()) {
    fail(source, name, fmt::format("must be an integer from {} to {}, got \"{}\"", low, high, trimmed));
  }
  return integer_in_range(Json(number), source, name, low, high);
}

std::string valid_zone(const std::string& zone, const Source& source) {
  try {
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
constexpr TextSetting kTextSettings[] = {
    {"MASTER_NUMBER", &Settings::MASTER_NUMBER},   {"GROQ_MODEL", &Settings::GROQ_MODEL},
    {"WHISPER_MODEL", &Settings::WHISPER_MODEL},   {"TAVILY_API_KEY", &Settings::TAVILY_API_KEY},
    {"GROQ_BASE_URL", &Settings::GROQ_BASE_URL},   {"TAVILY_BASE_URL", &Settings::TAVILY_BASE_URL},
    {"SERVER_HOST", &Settings::SERVER_HOST},
};

constexpr int kMaxHistory = 100000;

// Applies one member of the file. Unknown members are kept in the file but do nothing.
void apply_file_member(Settings& s, const std::string& name, const Json& value, const Source& source) {
  for (const auto& setting : kTextSettings) {
    if (name == setting.name) {
      s.*setting.member = text_value(value, source, name);
      return;
    }
  }
  if (name == "GROQ_API_KEYS") {
    if (!value.is_array()) fail(source, name, "must be a list of texts, got " + kind_of(value));
    s.GROQ_API_KEYS.clear();
    for (const auto& key : value) {
      if (!key.is_string()) fail(source, name, "must be a list of texts, got an item that is " + kind_of(key));
      s.GROQ_API_KEYS.push_back(key.get<std::string>());
    }
  } else if (name == "SERVER_PORT") {
    s.SERVER_PORT = integer_in_range(value, source, name, 1, 65535);
  } else if (name == "LOG_LEVEL") {
    s.LOG_LEVEL = valid_level(text_value(value, source, name), source);
  } else if (name == "HISTORY_LIMIT") {
    s.HISTORY_LIMIT = integer_in_range(value, source, name, 1, kMaxHistory);
  } else if (name == "TIMEZONE") {
    s.TIMEZONE = valid_zone(text_value(value, source, name), source);
  }
}

void apply_environment(Settings& s, const Environment& env) {
  const Source source{"", true};
  for (const auto& setting : kTextSettings) {
    if (auto value = env(setting.name)) s.*setting.member = *value;
  }
  if (auto keys = env("GROQ_API_KEYS")) s.GROQ_API_KEYS = split_key_list(*keys);
  if (auto port = env("SERVER_PORT")) s.SERVER_PORT = integer_from_text(*port, source, "SERVER_PORT", 1, 65535);
  if (auto limit = env("HISTORY_LIMIT")) {
    s.HISTORY_LIMIT = integer_from_text(*limit, source, "HISTORY_LIMIT", 1, kMaxHistory);
  }
  if (auto level = env("LOG_LEVEL")) s.LOG_LEVEL = valid_level(text::trim(*level), source);
  if (auto zone = env("TIMEZONE")) s.TIMEZONE = valid_zone(text::trim(*zone), source);
}

void sync_directory(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

Environment process_environment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

fs::path kelvo_home(const Environment& env) {
  if (auto home = env("KELVO_HOME"); home && !home->empty()) return fs::path(*home);
  const auto user_home = env("HOME");
  return fs::path(user_home && !user_home->empty() ? *user_home : ".") / ".kelvo";
}

Json read_settings_file(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return Json::object();
  std::ifstream in(file, std::ios::binary);
  if (!in) throw SettingsError(fmt::format("{}: cannot be read: {}", file.string(), std::strerror(errno)));
  std::stringstream content;
  content << in.rdbuf();
  Json document;
  try {
    document = Json::parse(content.str());
  } catch (const Json::parse_error& e) {
    throw SettingsError(fmt::format("{}: not valid JSON ({})", file.string(), e.what()));
  }
  if (!document.is_object()) {
    throw SettingsError(fmt::format("{}: must hold a JSON object of settings, got {}", file.string(), kind_of(document)));
  }
  return document;
}

Settings read_settings(const Environment& env) {
  Settings settings;
  settings.KELVO_HOME = kelvo_home(env);
  const fs::path file = settings_file(settings.KELVO_HOME);
  const Source source{file.string(), false};
  const Json document = read_settings_file(file);
  for (const auto& [name, value] : document.items()) apply_file_member(settings, name, value, source);
  apply_environment(settings, env);
  if (settings.TIMEZONE.empty()) settings.TIMEZONE = machine_zone();
  return settings;
}

void write_settings_file(const fs::path& home, const Json& document) {
  std::error_code ec;
  fs::create_directories(home, ec);
  if (ec) throw SettingsError(fmt::format("{}: cannot create directory: {}", home.string(), ec.message()));
  if (::chmod(home.c_str(), 0700) != 0) {
    throw SettingsError(fmt::format("{}: cannot set mode 0700: {}", home.string(), std::strerror(errno)));
  }
  const fs::path target = settings_file(home);
  std::string temp = (home / ".config.json.XXXXXX").string();
  const int fd = ::mkstemp(temp.data());  // created with mode 0600
  if (fd < 0) throw SettingsError(fmt::format("{}: cannot create a temporary file: {}", home.string(), std::strerror(errno)));
  const std::string content = document.dump(2) + "\n";
  bool written = true;
  for (size_t done = 0; done < content.size();) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  const int saved_errno = errno;
  written = written && ::fchmod(fd, 0600) == 0 && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(temp.c_str(), target.c_str()) != 0) {
    const std::string reason = std::strerror(written ? errno : saved_errno);
    ::unlink(temp.c_str());
    throw SettingsError(fmt::format("{}: cannot be written: {}", target.string(), reason));
  }
  sync_directory(home);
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
