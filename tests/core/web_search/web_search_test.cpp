/*
 * Drives the search client against a local fake HTTP server and checks both sides: the request it
 * sends, and the answer or error it returns. A typical test sets the fake's reply for POST
 * /search, builds a client on the fake's base URL, searches, then reads the recorded requests.
 * Covered are which parameters are passed on, corrected or dropped with a warning, how failures
 * become error texts, and that the key does not show in them.
 */
#include "kelvo/core/web_search/web_search.h"

#include <gtest/gtest.h>

#include <latch>

#include "support/fake_http_server.h"
#include "support/log_capture.h"

namespace kelvo::core::web_search {
namespace {

// The message of a failed search ("" when it succeeded).
std::string error_of(const Result<Json>& outcome) { return outcome.ok() ? "" : outcome.status().message(); }

const char* ANSWER =
    R"({"query": "q", "answer": "Sunny", "results": [{"title": "t", "url": "https://a.example/x", "content": "c", "score": 0.9}]})";

TEST(WebSearch, SendsPresentParametersWithTheKeyAndIncludeAnswer) {
  testing::FakeHttpServer tavily;
  const http::HttpClient http_client;  // after the fake: its kept connections close first
  tavily.reply("POST", "/search", 200, ANSWER);
  // The added slash checks how base URL and path are joined: the request must still go to /search,
  // not //search.
  const SearchClient manager(http_client, "tvly-key", tavily.base_url() + "/");
  // Null, empty and false are treated differently: days is null and is left out, the empty
  // include_domains is sent, and include_answer goes out as true though the caller said false.
  const auto outcome = manager.search(Json::parse(
      R"({"query": "weather Lahore", "topic": "news", "days": null, "max_results": 3, "include_domains": [], "include_answer": false})"));
  ASSERT_TRUE(outcome.ok()) << error_of(outcome);
  EXPECT_EQ((*outcome)["answer"], "Sunny");
  const auto sent = tavily.requests().at(0);
  EXPECT_EQ(sent.path, "/search");
  EXPECT_EQ(sent.header("Authorization"), "Bearer tvly-key");
  // Compared as text, so the order counts too: the parameters go out in the order they came in.
  EXPECT_EQ(sent.body,
            R"({"query": "weather Lahore", "topic": "news", "max_results": 3, "include_domains": [], "include_answer": true})");
}

// What a model writes, and what Tavily is sent (include_answer aside).
TEST(WebSearch, ParametersAreSentAsTavilyDocumentsThemOrDropped) {
  testing::FakeHttpServer tavily;
  const http::HttpClient http_client;  // after the fake: its kept connections close first
  tavily.reply("POST", "/search", 200, ANSWER);
  const SearchClient manager(http_client, "tvly-owner-key", tavily.base_url());
  // One row: the parameters written, those sent, and the exact warnings in order. A max_results
  // out of range is pulled to the nearest limit (25 gives 20, -3 gives 0), but days of 0 is
  // dropped. A whole number in quotes is read as a number, 2.5 is not rounded, and one wrong entry
  // drops the entire domain list.
  const struct {
    const char* written;
    const char* sent;
    std::vector<std::string> warnings;
  } cases[] = {
      {R"({"query": "q", "api_key": "tvly-model-key"})", R"({"query": "q"})",
       {"Web search parameter \"api_key\" dropped: the search key is the owner's setting"}},
      {R"({"query": "q", "max_results": 25})", R"({"query": "q", "max_results": 20})", {}},
      {R"({"query": "q", "max_results": -3})", R"({"query": "q", "max_results": 0})", {}},
      {R"({"query": "q", "max_results": " 7 "})", R"({"query": "q", "max_results": 7})", {}},
      {R"({"query": "q", "max_results": "seven"})", R"({"query": "q"})",
       {"Web search parameter \"max_results\" dropped: it must be a whole number from 0 to 20"}},
      {R"({"query": "q", "max_results": 2.5})", R"({"query": "q"})",
       {"Web search parameter \"max_results\" dropped: it must be a whole number from 0 to 20"}},
      {R"({"query": "q", "topic": "News", "search_depth": "advanced"})",
       R"({"query": "q", "topic": "news", "search_depth": "advanced"})", {}},
      {R"({"query": "q", "topic": "sports", "search_depth": "deep"})", R"({"query": "q"})",
       {"Web search parameter \"topic\" dropped: it must be general, news or finance",
        "Web search parameter \"search_depth\" dropped: it must be basic or advanced"}},
      {R"({"query": "q", "include_domains": "bbc.com", "exclude_domains": ["a.com", "b.org"]})",
       R"({"query": "q", "include_domains": ["bbc.com"], "exclude_domains": ["a.com", "b.org"]})", {}},
      {R"({"query": "q", "include_domains": ["a.com", 5]})", R"({"query": "q"})",
       {"Web search parameter \"include_domains\" dropped: it must be a list of texts"}},
      {R"({"query": "q", "days": 3, "time_range": "week", "country": "pakistan"})",
       R"({"query": "q", "days": 3, "time_range": "week", "country": "pakistan"})", {}},
      {R"({"query": "q", "days": 0})", R"({"query": "q"})",
       {"Web search parameter \"days\" dropped: it must be a positive whole number"}},
      {R"({"query": "q", "days": "2"})", R"({"query": "q", "days": 2})", {}},
      {R"({"query": "q", "include_raw_content": true, "include_images": false, "auto_parameters": true})",
       R"({"query": "q", "include_raw_content": true, "include_images": false})",
       {"Web search parameter \"auto_parameters\" dropped: Tavily does not document it"}},
  };
  for (const auto& c : cases) {
    // Made anew for each row, so that warnings of an earlier row are not counted in this one.
    testing::LogCapture log;
    ASSERT_TRUE(manager.search(Json::parse(c.written)).ok()) << c.written;
    // The fake keeps the requests of earlier rows as well; the last one is this row's.
    Json sent = Json::parse(tavily.requests().back().body);
    EXPECT_EQ(sent["include_answer"], true);
    // Its value was checked just above; taking it out lets the rows leave it unsaid.
    sent.erase("include_answer");
    EXPECT_EQ(sent, Json::parse(c.sent)) << c.written;
    EXPECT_EQ(log.messages(logging::Level::Warning), c.warnings) << c.written;
    EXPECT_EQ(tavily.requests().back().header("Authorization"), "Bearer tvly-owner-key");
  }
}

TEST(WebSearch, EveryFailureIsAnErrorTextWithoutTheKey) {
  testing::FakeHttpServer tavily;
  const http::HttpClient http_client;  // after the fake: its kept connections close first
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  // The error text uses the service's own words when they can be found: the error inside a JSON
  // detail, or the text of an HTML page without its tags. A status of 200 is no success by itself:
  // the body must be a JSON object, so a list fails as well.
  const std::vector<Case> cases = {
      {401, R"({"detail": {"error": "Unauthorized: missing or invalid API key."}})",
       "HTTP 401: Unauthorized: missing or invalid API key."},
      {432, R"({"detail": {"error": "Plan limit exceeded"}})", "HTTP 432: Plan limit exceeded"},
      {502, "<html>Bad gateway</html>", "HTTP 502: Bad gateway"},
      {200, "<html>not json</html>", "Tavily answered with something that is not a JSON object"},
      {200, R"(["a list"])", "Tavily answered with something that is not a JSON object"},
  };
  const SearchClient manager(http_client, "tvly-secret", tavily.base_url());
  for (const auto& c : cases) {
    // Takes the place of the earlier row's reply on the same route, since fake and client are
    // shared by the rows.
    tavily.reply("POST", "/search", c.status, c.body);
    const auto outcome = manager.search(Json{{"query", "x"}});
    EXPECT_EQ(outcome.code(), Code::Unavailable);
    EXPECT_EQ(error_of(outcome), c.error);
  }
}

// A peer that echoes the request back must not make the key part of the error,
// whether its words are read from JSON or cut from the start of the body.
TEST(WebSearch, ErrorTextsMaskTheKeyWhereverThePeerPutsIt) {
  testing::FakeHttpServer tavily;
  const http::HttpClient http_client;  // after the fake: its kept connections close first
  const std::string key = "tvly-dev-0123456789abcdefSECRET";
  const SearchClient manager(http_client, key, tavily.base_url());
  // The body's text is cut at 200 characters, and the key is masked before the cut. With 180 dots,
  // " Bearer " and the 10-character mask it has 198 and stays whole; with the 31-character key it
  // would have 219 and be cut inside the key. With 190 dots, " Authoriza" fills the last 10
  // places, so the key is not reached.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"detail": {"error": "Unauthorized: Bearer tvly-dev-0123456789abcdefSECRET is not valid"}})",
       "HTTP 401: Unauthorized: Bearer tvly-…CRET is not valid"},
      {std::string(190, '.') + " Authorization: Bearer " + key, "HTTP 401: " + std::string(190, '.') + " Authoriza..."},
      {std::string(180, '.') + " Bearer " + key, "HTTP 401: " + std::string(180, '.') + " Bearer tvly-…CRET"},
      {R"({"error": "bad key tvly-dev-0123456789abcdefSECRET"})", "HTTP 401: bad key tvly-…CRET"},
  };
  for (const auto& [body, error] : cases) {
    // Sent as plain text, so the JSON rows also show that the message is found though the content
    // type is not JSON.
    tavily.reply("POST", "/search", 401, body, "text/plain");
    const auto outcome = manager.search(Json{{"query", "x"}});
    EXPECT_EQ(error_of(outcome), error);
    EXPECT_EQ(error_of(outcome).find("0123456789"), std::string::npos) << error_of(outcome);
  }
}

TEST(WebSearch, MissingKeyAndUnreachableServiceAreErrors) {
  testing::FakeHttpServer tavily;
  const http::HttpClient http_client;  // after the fake: its kept connections close first
  const auto no_key = SearchClient(http_client, "", tavily.base_url()).search(Json{{"query", "x"}});
  EXPECT_EQ(no_key.code(), Code::NoKeys);
  // rfind with position 0 looks at the start alone, so this asks whether the text begins with
  // those words.
  EXPECT_EQ(error_of(no_key).rfind("no Tavily API key", 0), 0u);
  EXPECT_TRUE(tavily.requests().empty());
  const auto outcome = SearchClient(http_client, "tvly-secret", "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port())).search(Json{{"query", "x"}});
  EXPECT_EQ(error_of(outcome).rfind("cannot reach Tavily: ", 0), 0u) << error_of(outcome);
  EXPECT_EQ(error_of(outcome).find("tvly-secret"), std::string::npos);
}

TEST(WebSearch, SilentServiceTimesOut) {
  std::latch answered(1);  // the hung handler waits for it, so it outlives the fake
  testing::FakeHttpServer tavily;
  const http::HttpClient http_client;  // after the fake: its kept connections close first
  tavily.on("POST", "/search", [&answered](const httplib::Request&, httplib::Response& response) {
    answered.wait();  // until the client has given up
    response.set_content(ANSWER, "application/json");
  });
  const auto outcome =
      SearchClient(http_client, "k", tavily.base_url(), std::chrono::milliseconds(150)).search(Json{{"query", "x"}});
  // Must follow the search: released earlier, the handler could answer in time, and without the
  // release it would wait for ever.
  answered.count_down();
  EXPECT_EQ(outcome.code(), Code::Unavailable);
  EXPECT_EQ(error_of(outcome).rfind("cannot reach Tavily: ", 0), 0u) << error_of(outcome);
}

TEST(WebSearch, ParametersThatAreNotAMapAreRefusedUnsent) {
  const http::HttpClient http_client;
  // The code tells where the call stopped: InvalidInput comes from the check of the parameters,
  // whereas a service that cannot be reached in time gives Unavailable, as in the test above.
  EXPECT_EQ(SearchClient(http_client, "k", "http://127.0.0.1:1").search(Json("query")).code(), Code::InvalidInput);
}

}  // namespace
}  // namespace kelvo::core::web_search
