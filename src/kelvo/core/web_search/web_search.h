#pragma once
// Client of the Tavily search service: POST {base}/search with the key as a
// Bearer header, the search parameters as checked_search_parameters leaves
// them, and "include_answer": true. Every failure of the service comes back as an error
// text (which never contains the key); nothing is thrown for it.
#include <chrono>
#include <optional>
#include <string>

#include "kelvo/core/config/settings.h"
#include "kelvo/core/text/json.h"

namespace kelvo::core::web_search {

struct SearchOutcome {
  std::optional<Json> results;  // the provider's answer map; absent on failure
  std::string error;            // empty on success
};

class Manager {
 public:
  Manager(std::string api_key, std::string base_url, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  explicit Manager(const config::Settings& settings);

  // `parameters` is the map of named search parameters ("query", "topic",
  // "search_depth", "max_results", "days", "include_domains", ...), checked
  // first (search_parameters.h). Throws std::invalid_argument only when it
  // is not a map.
  SearchOutcome search(const Json& parameters) const;

 private:
  std::string api_key_;
  std::string base_url_;
  std::chrono::milliseconds timeout_;
};

}  // namespace kelvo::core::web_search
