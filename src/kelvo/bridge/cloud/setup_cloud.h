#pragma once
// `kelvo bridge setup-cloud`: puts the home in the WhatsApp Cloud API mode.
// Asks for (or takes as flags) the phone number id, the access token, the
// app secret, the verify token (generated from a CSPRNG when none is given
// or stored), the Graph API version, and optionally a template and its
// language for messages outside the 24-hour window ("none" removes it).
// An empty answer keeps the stored value; a typed answer that cannot be
// used is said and asked again (a bad flag ends the set-up with exit 2).
// Without a terminal nothing is asked. The summary ends with the next
// steps, starting the service before Meta's webhook is configured. The answers go to the mode's settings file (cloud_settings.h) all
// at once, after every one was checked; a value the environment gives is
// used but not stored. The access token and the app secret are only ever
// shown masked, and typed without echo; a verify token generated now is
// shown whole once, since the owner must type it into Meta's dashboard.
// A home linked by the linked-device route is refused (logout first).
// Exit status: 0 written, 1 refused or cancelled, 2 bad input.
#include <optional>
#include <string>

#include "kelvo/core/config/settings.h"
#include "kelvo/onboarding/onboarding.h"

namespace kelvo::bridge::cloud {

struct SetupCloudAnswers {
  std::optional<std::string> phone_number_id = std::nullopt;
  std::optional<std::string> access_token = std::nullopt;
  std::optional<std::string> app_secret = std::nullopt;
  std::optional<std::string> verify_token = std::nullopt;
  std::optional<std::string> graph_version = std::nullopt;
  std::optional<std::string> template_name = std::nullopt;
  std::optional<std::string> template_language = std::nullopt;
  std::optional<std::string> graph_base_url = std::nullopt;
  std::optional<std::string> webhook_host = std::nullopt;
  std::optional<int> webhook_port = std::nullopt;
};

inline constexpr std::string_view NO_TEMPLATE_ANSWER = "none";
inline constexpr std::size_t VERIFY_TOKEN_BYTES = 24;

int run_setup_cloud(const SetupCloudAnswers& answers, const core::config::Environment& env,
                    const onboarding::Console& console);

}  // namespace kelvo::bridge::cloud
