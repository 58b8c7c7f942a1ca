// Whether the model provider takes the first Groq key.
#include <fmt/format.h>

#include <algorithm>

#include "kelvo/core/http/http_client.h"
#include "kelvo/core/text/json_reader.h"
#include "kelvo/doctor/checks.h"

namespace kelvo::doctor {
namespace {

namespace http = core::http;

constexpr std::chrono::milliseconds CONNECT_TIMEOUT{std::chrono::seconds(5)};

// The model ids of an OpenAI-style list ({"data": [{"id": ...}, ...]}); nothing for another body.
std::optional<std::vector<std::string>> offered_models(const std::string& body) {
  // A body that is not JSON becomes a null value, which the object test below turns into
  // "nothing".
  const Json list = core::text::try_read_json(body).value_or(Json());
  // `contains` comes before the index, since a const object must not be indexed by a key it lacks.
  if (!list.is_object() || !list.contains("data") || !list["data"].is_array()) return std::nullopt;
  std::vector<std::string> ids;
  for (const Json& model : list["data"]) {
    // Entries without a text id are skipped. An empty list is still a list: {"data": []} gives no
    // ids rather than nothing, and every configured model then counts as missing.
    if (model.is_object() && model.contains("id") && model["id"].is_string())
      ids.push_back(model["id"].get<std::string>());
  }
  return ids;
}

}  // namespace

// One request answers two questions: the HTTP status tells whether the key is taken, and the body
// tells whether the configured models are offered.
std::optional<Finding> check_provider(const core::config::Settings& settings, const http::HttpClient& http,
                                      std::chrono::milliseconds timeout) {
  const char* subject = "provider";
  const auto& keys = settings.GROQ_API_KEYS;
  // Must precede `keys.front()`, which is undefined on an empty list.
  if (keys.empty()) return std::nullopt;
  const std::string& where = settings.GROQ_BASE_URL;
  http::Request request;
  request.url = http::join_url(where, "models");
  request.headers = {"Authorization: Bearer " + keys.front()};
  // With a timeout of 10 s connecting gets 5 s; with 2 s it gets 2 s.
  request.connect_timeout = std::min(timeout, CONNECT_TIMEOUT);
  request.timeout = timeout;
  const auto result = http.get(request);

  if (const Status failure = http::exchange_failure(result, "the provider", keys); !failure.ok()) {
    // A failure is either no response at all or a response that reports an error. Only the second
    // has a status to read, so this case is handled first.
    if (!result.ok()) {
      return Finding{Verdict::Problem, subject,
                     fmt::format("{}; check the network, and GROQ_BASE_URL ({})", failure.message(), where)};
    }
    const long status = result->status;
    // These two codes concern the key; others, such as 404 or 503, point to the address or to the
    // provider's state.
    if (status == 401 || status == 403) {
      return Finding{Verdict::Problem, subject,
                     fmt::format("{} refused the first key ({}); check it, or set a working one with \"kelvo onboard "
                                 "--groq-key KEY\"",
                                 where, failure.message())};
    }
    return Finding{Verdict::Problem, subject,
                   fmt::format("{} answered {}; check GROQ_BASE_URL, or try again later", where, failure.message())};
  }

  const auto models = offered_models(result->body);
  // A body without a model list is no fault: the key was accepted, and the words claim no more
  // than that.
  if (!models) return Finding{Verdict::Ok, subject, fmt::format("{} takes the first key", where)};
  std::vector<std::string> missing;
  // If the provider lists a and b and the settings name a, c and b, only c is missing.
  for (const std::string* name : {&settings.GROQ_MODEL, &settings.WHISPER_MODEL, &settings.VISION_MODEL}) {
    if (std::find(models->begin(), models->end(), *name) == models->end()) missing.push_back(*name);
  }
  if (!missing.empty()) {
    return Finding{Verdict::Warning, subject,
                   fmt::format("{} takes the first key but does not offer {}; choose among its {} models with \"kelvo "
                               "onboard --groq-model NAME\" (or --whisper-model NAME, or the setting VISION_MODEL)",
                               where, fmt::join(missing, " or "), models->size())};
  }
  return Finding{
      Verdict::Ok, subject,
      fmt::format("{} takes the first key and offers {}, {} and {}", where, settings.GROQ_MODEL, settings.WHISPER_MODEL,
                  settings.VISION_MODEL)};
}

}  // namespace kelvo::doctor
