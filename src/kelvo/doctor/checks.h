#pragma once
// The checks of `kelvo doctor`, each one finding (or none where there is
// nothing to check). None throws; none shows a key unmasked.
#include <filesystem>
#include <optional>

#include "kelvo/core/config/settings.h"
#include "kelvo/doctor/doctor.h"

namespace kelvo::doctor {

// Exists, is a regular file (links followed), mode 0600. Nothing for a file
// of another kind: reading the settings says what it is.
std::optional<Finding> check_settings_file(const std::filesystem::path& file);
// The data directory (known not to be a file of another kind): writable (or,
// when missing, creatable), mode 0700 (a looser one is a warning). No finding
// when it is missing but can be made; `writable` false when the database
// cannot be created or changed there.
struct HomeCheck {
  std::optional<Finding> finding;
  bool writable;
};
HomeCheck check_data_directory(const std::filesystem::path& home);

Finding check_owner_number(const core::config::Settings& settings);
Finding check_groq_keys(const core::config::Settings& settings);
Finding check_tavily_key(const core::config::Settings& settings);

// GET {GROQ_BASE_URL}/models with the first key; nothing when there is no key.
std::optional<Finding> check_provider(const core::config::Settings& settings, const core::http::HttpClient& http,
                                      std::chrono::milliseconds timeout);

// Opens kelvo.db as the service does and runs PRAGMA quick_check.
Finding check_database(const std::filesystem::path& home);

// Whether the bridge answers where kelvo serve calls it: the home's
// run/bridge.sock (alone, for a home with a bridge of its own), else
// anything that accepts connections on 127.0.0.1:port. `home` is nothing
// when it cannot be looked at.
Finding check_bridge_port(const std::optional<std::filesystem::path>& home, int port, std::chrono::milliseconds timeout);
// Whether `kelvo serve` answers on the home's run/kelvo.sock (GET
// /internal/status), and was started with these settings' KELVO_HOME and
// owner number; when it does not, whether another program holds
// SERVER_HOST:SERVER_PORT.
Finding check_service_port(const core::config::Settings& settings, const core::http::HttpClient& http,
                           std::chrono::milliseconds timeout);

}  // namespace kelvo::doctor
