/*
 * Runs the checks of the set-up in a fixed order and prints what they found. examine settles the
 * home directory first, then reads the settings; when either fails, the checks that depend on it
 * are left out and the others still run. The findings are gathered in one list, so that keys can
 * be masked across all of them once the settings are known. run_doctor prints that list, counts
 * problems and warnings, and turns the problem count into the exit code.
 */
#include "kelvo/doctor/doctor.h"

#include <fmt/format.h>

#include <ostream>

#include "kelvo/core/local/home_sockets.h"
#include "kelvo/core/time/zones.h"
#include "kelvo/core/text/terminal_text.h"
#include "kelvo/core/text/secrets.h"
#include "kelvo/doctor/checks.h"

namespace kelvo::doctor {
namespace {

namespace config = core::config;

constexpr size_t LONGEST_LINE = 1000;  // code points of one finding's words

std::string_view verdict_name(Verdict verdict) {
  switch (verdict) {
    case Verdict::Ok:
      return "OK";
    case Verdict::Warning:
      return "WARNING";
    case Verdict::Problem:
      return "PROBLEM";
  }
  // A value outside the enum ends here and reads as the worst verdict.
  return "PROBLEM";
}

// The plural is a bare "s": 1 gives "1 problem", 0 gives "0 problems".
std::string counted(size_t count, std::string_view noun) {
  return fmt::format("{} {}{}", count, noun, count == 1 ? "" : "s");
}

}  // namespace

std::vector<Finding> examine(const config::Environment& env, const core::http::HttpClient& http,
                             const DoctorOptions& options) {
  std::vector<Finding> findings;
  // Takes an optional so that checks that always report and checks that may have nothing to say go
  // through the same call.
  auto add = [&findings](std::optional<Finding> finding) {
    if (finding) findings.push_back(std::move(*finding));
  };
  std::filesystem::path home;
  try {
    home = config::home_directory(env);
  } catch (const config::SettingsError& e) {
    // Nothing of the set-up can be had without its directory: one line for that one cause.
    add(Finding{Verdict::Problem, "data directory", std::string(e.what()) + "; the checks that need it were skipped"});
    // The bridge can still be asked without a home, by its TCP port alone.
    add(check_bridge_port(std::nullopt, options.bridge_port, options.local_timeout));
    return findings;
  }
  add(check_settings_file(config::settings_file(home)));
  const HomeCheck directory = check_data_directory(home);
  add(directory.finding);

  // Stays empty when reading fails; each later step that needs settings tests it, while the
  // database and bridge checks need only the home.
  std::optional<config::Settings> settings;
  try {
    settings = config::read_settings(env);
  } catch (const config::SettingsError& e) {
    const std::string fix =
        e.source() == config::SettingsError::Source::Environment
            ? "correct the variable, or unset it to use the settings file"
            : "correct the file by hand (kelvo onboard and kelvo serve leave a broken one as it is)";
    add(Finding{Verdict::Problem, "settings",
                std::string(e.what()) + "; " + fix + "; the checks that need the settings were skipped"});
  }
  if (settings) {
    add(check_owner_number(*settings));
    add(check_groq_keys(*settings));
    add(check_provider(*settings, http, options.provider_timeout));
    add(check_tavily_key(*settings));
  }
  if (directory.writable) add(check_database(home));
  add(check_bridge_port(home, options.bridge_port, options.local_timeout));
  if (settings) {
    // The service is asked once and the answer is shared by the port check and the health figures,
    // so both judge the same reply.
    const routes::StatusProbe probe =
        routes::probe_service(http, core::local::service_socket(settings->KELVO_HOME), options.local_timeout);
    add(check_service_port(*settings, probe, options.local_timeout));
    // One instant serves both health checks, so the ages they print agree.
    const auto now = core::time::system_clock().now();
    const health::HomeHealth health = routes::home_health(probe, home, now);
    const date::time_zone* zone = core::time::zone_or_utc(settings->TIMEZONE);
    add(check_deliveries(health, now, zone));
    add(check_incoming(health, bridge::connected_bridge(home), bridge::bridge_mode(home), settings->QUIET_WARNING_DAYS,
                       now, zone));
  }

  if (settings) {
    // Whatever a peer or a library put in its words, no key leaves in full.
    const std::vector<std::string> secrets = settings->secrets();
    for (Finding& finding : findings) finding.words = core::text::mask_secrets(finding.words, secrets);
  }
  return findings;
}

int run_doctor(const config::Environment& env, const core::http::HttpClient& http, std::ostream& out,
               const DoctorOptions& options) {
  size_t problems = 0;
  size_t warnings = 0;
  try {
    for (const Finding& finding : examine(env, http, options)) {
      problems += finding.verdict == Verdict::Problem;
      warnings += finding.verdict == Verdict::Warning;
      out << fmt::format("{:<8} {}: {}\n", verdict_name(finding.verdict), finding.subject,
                         core::text::terminal_line(finding.words, LONGEST_LINE));
    }
  } catch (const std::exception& e) {
    // examine returns its list whole, so when it throws no finding has been printed yet: the
    // output is this line and then "1 problem and 0 warnings found."
    ++problems;
    out << fmt::format("{:<8} doctor: a check failed unexpectedly: {}\n", verdict_name(Verdict::Problem),
                       core::text::terminal_line(e.what()));
  }
  if (problems == 0 && warnings == 0) {
    out << "Everything is OK.\n";
  } else {
    out << fmt::format("{} and {} found.\n", counted(problems, "problem"), counted(warnings, "warning"));
  }
  out << std::flush;
  // Warnings change the summary but not the exit code: two warnings and no problem still return 0.
  return problems == 0 ? 0 : 1;
}

}  // namespace kelvo::doctor
