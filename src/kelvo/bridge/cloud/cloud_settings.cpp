/*
 * Builds the Cloud API settings from a JSON document and the environment, and stores the document
 * in the home's cloud folder. A table links each text setting's name to its member, and one loop
 * takes every row through the same steps: file value, then environment value, each checked on its
 * own by setting_problem(). The port is the one number and has its own path through port_from().
 * Problems found while reading end in fail(), which throws, so a caller gets either checked
 * settings or none. Empty values pass these checks, so missing() has to be asked before the
 * settings are used.
 */
#include "kelvo/bridge/cloud/cloud_settings.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>

#include "kelvo/bridge/cloud/state_files.h"
#include "kelvo/bridge/program.h"
#include "kelvo/core/text/unicode.h"

namespace kelvo::bridge::cloud {
namespace {

namespace fs = std::filesystem;
namespace config = core::config;
using config::SettingsError;

// Through is_header_safe() this also bounds the base URL; the webhook host has a tighter limit of
// its own.
constexpr std::size_t MAX_SECRET_BYTES = 4096;

// Pairs the outside name with a pointer to member, so that reading, checking and missing() share
// one list.
struct TextSetting {
  std::string_view name;
  std::string CloudSettings::*member;
};
// A new row is read from both sources at once, but setting_problem() accepts any value for it
// until it has a branch there, and missing() requires it unless it is exempted.
constexpr TextSetting TEXT_SETTINGS[] = {
    {"WHATSAPP_PHONE_NUMBER_ID", &CloudSettings::WHATSAPP_PHONE_NUMBER_ID},
    {"WHATSAPP_ACCESS_TOKEN", &CloudSettings::WHATSAPP_ACCESS_TOKEN},
    {"WHATSAPP_APP_SECRET", &CloudSettings::WHATSAPP_APP_SECRET},
    {"WHATSAPP_VERIFY_TOKEN", &CloudSettings::WHATSAPP_VERIFY_TOKEN},
    {"WHATSAPP_GRAPH_VERSION", &CloudSettings::WHATSAPP_GRAPH_VERSION},
    {"WHATSAPP_TEMPLATE_NAME", &CloudSettings::WHATSAPP_TEMPLATE_NAME},
    {"WHATSAPP_TEMPLATE_LANGUAGE", &CloudSettings::WHATSAPP_TEMPLATE_LANGUAGE},
    {"WHATSAPP_GRAPH_BASE_URL", &CloudSettings::WHATSAPP_GRAPH_BASE_URL},
    {"WHATSAPP_WEBHOOK_HOST", &CloudSettings::WHATSAPP_WEBHOOK_HOST},
};
constexpr std::string_view PORT_SETTING = "WHATSAPP_WEBHOOK_PORT";

// True for an empty value as well, so callers that need at least one character must check the
// length themselves.
bool all_of(std::string_view value, std::string_view allowed) {
  return value.find_first_not_of(allowed) == std::string_view::npos;
}

constexpr std::string_view DIGITS = "0123456789";
constexpr std::string_view LETTERS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Goes into a request header or a URL: visible ASCII only, no blank.
bool is_header_safe(std::string_view value) {
  // Bytes above 0x7F fail whether char is signed or not: they are either negative or greater than
  // '~'. Line breaks fail too, so a value cannot start a new header line.
  for (const char c : value) {
    if (c < '!' || c > '~') return false;
  }
  return value.size() <= MAX_SECRET_BYTES;
}

bool is_version(std::string_view value) {
  // "v23.0"
  const auto dot = value.find('.');
  // For "v23.0" the dot is at 3, which leaves "23" and "0" to be tested for digits. "v.10" fails
  // because its dot is at 1, and "v1.2.3" because "2.3" is not all digits.
  return value.size() >= 4 && value.size() <= 10 && value[0] == 'v' && dot != std::string_view::npos && dot > 1 &&
         dot + 1 < value.size() && all_of(value.substr(1, dot - 1), DIGITS) && all_of(value.substr(dot + 1), DIGITS);
}

// Throws with the source marked, so a caller can tell a bad variable from a bad file. The text in
// `problem` is shown as it is, so it must not contain a secret's value.
[[noreturn]] void fail(bool from_environment, const fs::path& file, std::string_view name, const std::string& problem) {
  if (from_environment) {
    throw SettingsError(SettingsError::Source::Environment, fmt::format("environment variable {}: {}", name, problem));
  }
  throw SettingsError(SettingsError::Source::File, fmt::format("{}: setting {} {}", file.string(), name, problem));
}

// Checks the trimmed value, the same one that is stored. A blank value becomes empty, passes and
// replaces the default: a blank WHATSAPP_GRAPH_VERSION clears "v23.0", and missing() then names
// it.
void apply_text(CloudSettings& settings, const TextSetting& setting, std::string value, bool from_environment,
                const fs::path& file) {
  if (!core::text::is_valid_utf8(value)) fail(from_environment, file, setting.name, "is not valid UTF-8");
  value = core::text::trim(value);
  if (auto problem = setting_problem(setting.name, value)) fail(from_environment, file, setting.name, *problem);
  settings.*setting.member = std::move(value);
}

// The file must hold a JSON integer, so "8443" in quotes or 8443.5 is refused there. Text is
// accepted from the environment only, where nothing else can be given.
int port_from(const Json& value, bool from_environment, const fs::path& file) {
  constexpr std::string_view RANGE = "must be an integer from 1 to 65535";
  std::int64_t port = 0;
  if (value.is_number_integer()) {
    port = value.get<std::int64_t>();
  } else if (from_environment && value.is_string()) {
    const std::string text = core::text::trim(value.get<std::string>());
    // The number must use up the whole text: "8443x" stops early and "+8443" does not parse. A
    // number too large for 64 bits sets the error.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
      fail(true, file, PORT_SETTING, fmt::format("{}, got \"{}\"", RANGE, core::text::excerpt(text, 20)));
    }
  } else {
    fail(from_environment, file, PORT_SETTING, fmt::format("{}, got {}", RANGE, value.type_name()));
  }
  // The range is checked on the 64-bit value, before the cast to int could change it.
  if (port < 1 || port > 65535) fail(from_environment, file, PORT_SETTING, fmt::format("{}, got {}", RANGE, port));
  return static_cast<int>(port);
}

}  // namespace

// Settings that are not set appear as empty strings.
std::vector<std::string> CloudSettings::secrets() const {
  return {WHATSAPP_ACCESS_TOKEN, WHATSAPP_APP_SECRET, WHATSAPP_VERIFY_TOKEN};
}

std::vector<std::string> CloudSettings::missing() const {
  std::vector<std::string> names;
  for (const auto& setting : TEXT_SETTINGS) {
    // Settings with a default show up here only when a source has emptied them.
    const bool required = setting.name != "WHATSAPP_TEMPLATE_NAME";
    if (required && (this->*setting.member).empty()) names.emplace_back(setting.name);
  }
  return names;
}

fs::path cloud_folder(const fs::path& kelvo_home) { return bridge_folder(kelvo_home) / "cloud"; }
fs::path cloud_settings_file(const fs::path& kelvo_home) { return cloud_folder(kelvo_home) / "settings.json"; }

bool has_cloud_settings(const fs::path& kelvo_home) {
  // With the error code form, a folder that cannot be looked at counts as having no settings
  // instead of throwing.
  std::error_code error;
  return fs::is_regular_file(cloud_settings_file(kelvo_home), error);
}

std::optional<std::string> setting_problem(std::string_view name, std::string_view value) {
  if (value.empty()) return std::nullopt;
  if (name == "WHATSAPP_PHONE_NUMBER_ID") {
    if (!all_of(value, DIGITS) || value.size() > 32) {
      return "must be the digits of the phone number id (WhatsApp > API Setup in Meta's app dashboard)";
    }
  } else if (name == "WHATSAPP_ACCESS_TOKEN" || name == "WHATSAPP_APP_SECRET" || name == "WHATSAPP_VERIFY_TOKEN") {
    if (!is_header_safe(value)) return "must be printable ASCII without blanks, at most 4096 characters";
  } else if (name == "WHATSAPP_GRAPH_VERSION") {
    if (!is_version(value)) return "must be a Graph API version such as v23.0";
  } else if (name == "WHATSAPP_TEMPLATE_NAME") {
    if (!all_of(value, "abcdefghijklmnopqrstuvwxyz0123456789_") || value.size() > 512) {
      return "must be a template's name: lower-case letters, digits and underscores";
    }
  } else if (name == "WHATSAPP_TEMPLATE_LANGUAGE") {
    if (!all_of(value, std::string(LETTERS) + "_") || value.size() < 2 || value.size() > 15) {
      return "must be a language code such as en_US";
    }
  } else if (name == "WHATSAPP_GRAPH_BASE_URL") {
    if ((!value.starts_with("https://") && !value.starts_with("http://")) || !is_header_safe(value)) {
      return "must be an http:// or https:// address without blanks";
    }
  } else if (name == "WHATSAPP_WEBHOOK_HOST") {
    if (!is_header_safe(value) || value.size() > 255) return "must be a host name or address";
  }
  return std::nullopt;
}

// A file value is checked even when a variable overrides it, so a bad one still throws. Members
// with unknown names are ignored.
CloudSettings cloud_settings_from(const Json& document, const config::Environment& env, const fs::path& file) {
  CloudSettings settings;
  for (const auto& setting : TEXT_SETTINGS) {
    if (const auto found = document.find(std::string(setting.name)); found != document.end()) {
      if (!found->is_string()) fail(false, file, setting.name, fmt::format("must be a text, got {}", found->type_name()));
      apply_text(settings, setting, found->get<std::string>(), false, file);
    }
    if (const auto value = env(std::string(setting.name))) apply_text(settings, setting, *value, true, file);
  }
  if (const auto found = document.find(std::string(PORT_SETTING)); found != document.end()) {
    settings.WHATSAPP_WEBHOOK_PORT = port_from(*found, false, file);
  }
  if (const auto value = env(std::string(PORT_SETTING))) {
    // port_from() quotes the text in its error, so bytes that are not UTF-8 are refused before
    // that.
    if (!core::text::is_valid_utf8(*value)) fail(true, file, PORT_SETTING, "is not valid UTF-8");
    settings.WHATSAPP_WEBHOOK_PORT = port_from(Json(*value), true, file);
  }
  return settings;
}

CloudSettings read_cloud_settings(const fs::path& kelvo_home, const config::Environment& env) {
  const fs::path file = cloud_settings_file(kelvo_home);
  return cloud_settings_from(config::read_settings_file(file), env, file);
}

Status write_cloud_settings(const fs::path& kelvo_home, const Json& document) {
  // The parent comes first, since the cloud folder lies inside it.
  for (const fs::path& dir : {bridge_folder(kelvo_home), cloud_folder(kelvo_home)}) {
    if (Status ready = ensure_private_folder(dir); !ready.ok()) return ready;
  }
  // Invalid UTF-8 is written as replacement characters; without that handler dump() would throw.
  // The values are not checked here, only when they are read.
  return write_atomically(cloud_settings_file(kelvo_home), document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
}

}  // namespace kelvo::bridge::cloud
