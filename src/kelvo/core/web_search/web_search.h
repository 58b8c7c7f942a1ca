#pragma once
// Client of the Tavily search service: POST {base}/search with the key as a
// Bearer header, the search parameters as checked_search_parameters leaves
// them, and "include_answer": true. Every failure of the service is a Status
// whose message never contains the key; nothing is thrown for it.
#include <chrono>
#include <string>

#include "kelvo/core/config/settings.h"
#include "kelvo/core/http/http_client.h"
#include "kelvo/core/status/status.h"
#include "kelvo/core/text/json.h"

namespace kelvo::core::web_search {

class SearchClient {
 public:
  // The HTTP client must outlive the search client.
  SearchClient(const http::HttpClient& http, std::string api_key, std::string base_url,
               std::chrono::milliseconds timeout = std::chrono::seconds(30));
  SearchClient(const http::HttpClient& http, const config::Settings& settings);

  // `parameters` is the map of named search parameters ("query", "topic",
  // "search_depth", "max_results", "days", "include_domains", ...), checked
  // first (search_parameters.h). The provider's answer map; InvalidInput when
  // `parameters` is not a map, NoKeys without a key, Unavailable when the
  // provider gave no usable answer, Cancelled once the HTTP client was cancelled.
  Result<Json> search(const Json& parameters) const;

 private:
  const http::HttpClient& http_;
  std::string api_key_;
  std::string base_url_;
  std::chrono::milliseconds timeout_;
};

}  // namespace kelvo::core::web_search
