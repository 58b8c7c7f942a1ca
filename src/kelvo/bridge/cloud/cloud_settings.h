#pragma once
// The WhatsApp Cloud API mode's settings: $KELVO_HOME/bridge/cloud/settings.json,
// a JSON object of mode 0600 that `kelvo bridge setup-cloud` writes, each
// member overridable by an environment variable of the same name (as
// config.json's settings are). That file is what puts a home in this mode.
// A value of the wrong kind or form throws config::SettingsError, one line
// naming the file (or variable) and the setting, never quoting the value of
// a secret. Reading never writes.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/core/config/settings.h"
#include "kelvo/core/status/status.h"
#include "kelvo/core/text/json.h"

namespace kelvo::bridge::cloud {

inline constexpr std::string_view DEFAULT_GRAPH_VERSION = "v23.0";
inline constexpr std::string_view DEFAULT_TEMPLATE_LANGUAGE = "en_US";
inline constexpr std::string_view WEBHOOK_PATH = "/webhook";

struct CloudSettings {
  std::string WHATSAPP_PHONE_NUMBER_ID;  // the business number's id in Meta's app (digits)
  std::string WHATSAPP_ACCESS_TOKEN;     // a system user's token
  std::string WHATSAPP_APP_SECRET;       // signs Meta's webhook posts
  std::string WHATSAPP_VERIFY_TOKEN;     // answers Meta's verification handshake
  std::string WHATSAPP_GRAPH_VERSION{DEFAULT_GRAPH_VERSION};
  std::string WHATSAPP_TEMPLATE_NAME;    // "": no template, nothing is sent outside the 24-hour window
  std::string WHATSAPP_TEMPLATE_LANGUAGE{DEFAULT_TEMPLATE_LANGUAGE};
  std::string WHATSAPP_GRAPH_BASE_URL = "https://graph.facebook.com";
  std::string WHATSAPP_WEBHOOK_HOST = "127.0.0.1";  // Meta's side, behind the owner's HTTPS proxy or tunnel
  int WHATSAPP_WEBHOOK_PORT = 8443;

  // The access token, the app secret and the verify token: masked in every log line.
  std::vector<std::string> secrets() const;
  // The names of the settings the bridge cannot run without that are empty.
  std::vector<std::string> missing() const;
};

// $KELVO_HOME/bridge/cloud/: the settings, the chats' windows, the ids seen, the latest texts.
std::filesystem::path cloud_folder(const std::filesystem::path& kelvo_home);
std::filesystem::path cloud_settings_file(const std::filesystem::path& kelvo_home);
bool has_cloud_settings(const std::filesystem::path& kelvo_home);

// What is wrong with `value` for the text setting `name` ("must be the
// digits of ..."); nothing when it can be used. Empty values are left to missing().
std::optional<std::string> setting_problem(std::string_view name, std::string_view value);

// Defaults, then the members of `document` (the file at `file`), then the
// environment. Throws SettingsError.
CloudSettings cloud_settings_from(const Json& document, const core::config::Environment& env,
                                  const std::filesystem::path& file);
// The same on the home's file as it is now (an empty object when there is none).
CloudSettings read_cloud_settings(const std::filesystem::path& kelvo_home, const core::config::Environment& env);

// Replaces the home's settings file by `document` at once (0600, synced),
// making the folders (0700) as needed. IoError saying why not.
Status write_cloud_settings(const std::filesystem::path& kelvo_home, const Json& document);

}  // namespace kelvo::bridge::cloud
