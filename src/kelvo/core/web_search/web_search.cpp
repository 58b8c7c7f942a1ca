/*
 * Sends one search to Tavily and returns the JSON object it answers with. A call first refuses bad
 * input and a missing key, then checks and serializes the parameters, posts them and sorts the
 * outcome: a failed exchange becomes a Status before the body is parsed. A search changes nothing
 * in the client.
 */
#include "kelvo/core/web_search/web_search.h"

#include <span>

#include "kelvo/core/text/json_reader.h"
#include "kelvo/core/text/json_writer.h"
#include "kelvo/core/web_search/search_parameters.h"

namespace kelvo::core::web_search {

SearchClient::SearchClient(const http::HttpClient& http, std::string api_key, std::string base_url,
                           std::chrono::milliseconds timeout)
    : http_(http), api_key_(std::move(api_key)), base_url_(std::move(base_url)), timeout_(timeout) {}

SearchClient::SearchClient(const http::HttpClient& http, const config::Settings& settings)
    : SearchClient(http, settings.TAVILY_API_KEY, settings.TAVILY_BASE_URL) {}

Result<Json> SearchClient::search(const Json& parameters) const {
  if (!parameters.is_object()) return Status::invalid_input("search parameters must be a map of named values");
  if (api_key_.empty()) return Status::no_keys("no Tavily API key is configured (set TAVILY_API_KEY or run kelvo onboard)");

  Json body = checked_search_parameters(parameters);
  // Set after the check, so it overrides whatever the caller passed under this name.
  body["include_answer"] = true;

  http::Request request;
  request.url = http::join_url(base_url_, "search");
  request.headers = {"Authorization: Bearer " + api_key_};
  request.body = text::to_json_text(body);
  // Connecting gets at most 10 s of the whole: the default 30 s leaves it 10 s, while a timeout of
  // 4 s limits both to 4 s.
  request.connect_timeout = std::min(timeout_, std::chrono::milliseconds(10'000));
  request.timeout = timeout_;
  const auto result = http_.post(request);
  if (Status failure = http::exchange_failure(result, "Tavily", std::span(&api_key_, 1)); !failure.ok()) return failure;
  std::optional<Json> answer = text::try_read_json(result->body);
  if (!answer || !answer->is_object()) return Status::unavailable("Tavily answered with something that is not a JSON object");
  return std::move(*answer);
}

}  // namespace kelvo::core::web_search
