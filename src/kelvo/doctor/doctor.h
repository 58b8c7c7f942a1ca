#pragma once
// `kelvo doctor`: checks the set-up and reports one line per check, "OK" or
// what is wrong in plain words with its fix: the settings file (and mode),
// the data directory, MASTER_NUMBER, the Groq keys and whether the provider
// takes the first one, the Tavily key, the database (it opens as the service
// opens it, then passes SQLite's whole-file integrity check), the bridge port,
// the service port (the running service's own word on the KELVO_HOME and
// owner number it bound, against the settings), and the channel's health
// (the running service's figures, else kelvo.db's): deliveries that failed
// in the last 24 hours, and nothing arriving for longer than
// QUIET_WARNING_DAYS while the bridge says it is connected (its
// status.json), both warnings. One cause is one line: a
// KELVO_HOME that is no directory skips every check that needs it, a home
// that cannot be written skips the database. A key is only ever shown
// masked, also inside a peer's words. It creates nothing; it writes only
// what opening the database writes for the service too (an older schema
// brought up to date).
#include <chrono>
#include <iosfwd>
#include <string>
#include <vector>

#include "kelvo/core/config/settings.h"
#include "kelvo/core/http/http_client.h"
#include "kelvo/whatsapp/bridge_client.h"

namespace kelvo::doctor {

// A warning does not stop the assistant from working; a problem does.
enum class Verdict { Ok, Warning, Problem };

struct Finding {
  Verdict verdict;
  std::string subject;  // "settings file", "owner number", ...
  std::string words;    // what was found and, unless OK, how to fix it
};

struct DoctorOptions {
  int bridge_port = whatsapp::BRIDGE_PORT;  // tests look at a port of their own
  std::chrono::milliseconds provider_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds local_timeout{std::chrono::seconds(2)};  // the bridge and the service
};

// Every check, in the order above; a check that needs readable settings is
// left out when they cannot be read (that problem is a finding itself).
std::vector<Finding> examine(const core::config::Environment& env, const core::http::HttpClient& http,
                             const DoctorOptions& options = {});

// "OK       subject: words" (the verdict padded to 8), one line per finding,
// then a summary line. Returns 0 when no problem was found, else 1.
int run_doctor(const core::config::Environment& env, const core::http::HttpClient& http, std::ostream& out,
               const DoctorOptions& options = {});

}  // namespace kelvo::doctor
