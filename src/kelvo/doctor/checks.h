#pragma once
// The checks of `kelvo doctor`, each one finding (or none where there is
// nothing to check). None throws; none shows a key unmasked.
#include <filesystem>
#include <optional>

#include "kelvo/bridge/program.h"
#include "kelvo/core/config/settings.h"
#include "kelvo/doctor/doctor.h"
#include "kelvo/health/health_figures.h"
#include "kelvo/routes/service_status.h"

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
// Whether `kelvo serve` answered on the home's run/kelvo.sock (GET
// /internal/status, `probe`), and was started with these settings'
// KELVO_HOME and owner number; when it did not, whether another program
// holds SERVER_HOST:SERVER_PORT (asked within `timeout`).
Finding check_service_port(const core::config::Settings& settings, const routes::StatusProbe& probe,
                           std::chrono::milliseconds timeout);

// The channel's health (from the running service, else kelvo.db) as of
// `now`, its times read in `zone`. A warning when deliveries failed within
// the last 24 hours.
Finding check_deliveries(const health::HomeHealth& health, health::TimePoint now, const date::time_zone* zone);
// A warning when nothing arrived from the owner for longer than
// `quiet_days` (0: never) while `connected` (the running bridge's own word,
// bridge/program.h) says the bridge is connected; counted from the last
// message, or from when the bridge connected when none was recorded. The
// advice follows the home's `mode`.
Finding check_incoming(const health::HomeHealth& health, const std::optional<bridge::BridgeReport>& connected,
                       bridge::BridgeMode mode, int quiet_days, health::TimePoint now, const date::time_zone* zone);

}  // namespace kelvo::doctor
