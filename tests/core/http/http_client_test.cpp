/*
 * Exercises the HTTP client against servers started inside the test, over TCP and over a Unix
 * domain socket, along with its helpers for URLs, content types and error texts. A test fills a
 * Request, sends it and looks at both ends: the result the client returns and, with the fake
 * server, the request that arrived. Any HTTP status counts as a successful exchange. A result is
 * an error when no answer could be had or the answer is too large.
 */
#include "kelvo/core/http/http_client.h"

#include <gtest/gtest.h>

#include "kelvo/core/http/server.h"
#include "kelvo/version.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"

namespace kelvo::core::http {
namespace {

TEST(HttpClient, PostsJsonBodyAndHeadersAndReadsAnyStatus) {
  testing::FakeHttpServer server;
  // An unusual error status on purpose: the result must still be ok and carry 418, since judging
  // the status is left to the caller.
  server.reply("POST", "/v1/thing", 418, "short and stout", "text/plain");
  Request request;
  request.url = join_url(server.base_url() + "/v1/", "/thing");
  request.headers = {"Authorization: Bearer k"};
  request.body = R"({"a": 1})";
  const auto result = HttpClient().post(request);
  ASSERT_TRUE(result.ok()) << result.status().message();
  EXPECT_EQ(result->status, 418);
  EXPECT_EQ(result->body, "short and stout");
  EXPECT_EQ(result->content_type, "text/plain");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/thing");
  EXPECT_EQ(seen[0].body, R"({"a": 1})");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer k");
  // The request sets neither this header nor User-Agent; the client adds both next to the caller's
  // Authorization.
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("User-Agent"), std::string("kelvo/") + VERSION);
}

TEST(HttpClient, PostsOverAUnixDomainSocketAsLocalhost) {
  const testing::TempDir dir;
  // The handler sends back the Host header and the body, so the single answer "localhost hi"
  // proves both at once.
  Server server({{"POST", "/where", 100, nullptr, answer_at_once([](const ServerRequest& request) {
                    return ServerAnswer{200, std::string(request.head.field("Host")) + " " + request.body, "text/plain"};
                  })}});
  // start_local reports a problem as its return value, so nullopt means the server is listening.
  ASSERT_EQ(server.start_local(dir.path() / "s.sock"), std::nullopt);
  Request request;
  request.url = "http://localhost/where";
  request.unix_socket = (dir.path() / "s.sock").string();
  request.body = "hi";
  const auto result = HttpClient().post(request);
  ASSERT_TRUE(result.ok()) << result.status().message();
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, "localhost hi");
  // The URL stays the same and only the socket path changes, so the failure shows that the path
  // decides where the client connects.
  request.unix_socket = (dir.path() / "absent.sock").string();
  EXPECT_EQ(HttpClient().post(request).code(), Code::Unavailable);
}

TEST(HttpClient, JsonContentTypesAreToldApart) {
  // Case, a leading space and parameters after the semicolon are ignored, and a "+json" suffix
  // counts. The whole subtype must match, which is why application/jsonx below is refused.
  for (const char* type : {"application/json", "Application/JSON; charset=utf-8", " application/problem+json"}) {
    EXPECT_TRUE(is_json_content_type(type)) << type;
  }
  for (const char* type : {"", "text/plain", "text/json-ish", "application/jsonx"}) EXPECT_FALSE(is_json_content_type(type)) << type;
}

TEST(HttpClient, SendsMultipartFormWithBinaryFile) {
  testing::FakeHttpServer server;
  server.reply("POST", "/upload", 200, "ok");
  // The length is given because the bytes contain a zero; without it the string would end after
  // "Og". The bytes 0xff and 0x01 check that the upload is not treated as text.
  const std::string bytes("Og\0gS\xff\x01", 7);
  Request request;
  request.url = server.base_url() + "/upload";
  request.form = {{"file", bytes, "note.ogg", "audio/ogg"}, {"model", "m", std::nullopt}};
  ASSERT_TRUE(HttpClient().post(request).ok());
  const auto seen = server.requests().at(0);
  ASSERT_EQ(seen.files.count("file"), 1u);
  EXPECT_EQ(seen.files.find("file")->second.filename, "note.ogg");
  EXPECT_EQ(seen.files.find("file")->second.content, bytes);
  EXPECT_EQ(seen.files.find("file")->second.content_type, "audio/ogg");
  EXPECT_EQ(seen.header("User-Agent"), std::string("kelvo/") + VERSION);
  EXPECT_EQ(seen.files.find("model")->second.content, "m");
}

TEST(HttpClient, NoListenerIsAnErrorTextNotAnException) {
  Request request;
  // Nothing listens on this port, so the connection fails. That must come back as a code and a
  // message, not as an exception.
  request.url = "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port()) + "/x";
  const auto result = HttpClient().post(request);
  EXPECT_EQ(result.code(), Code::Unavailable);
  EXPECT_FALSE(result.status().message().empty());
}

TEST(HttpClient, AnAnswerOverItsBoundEndsTheExchange) {
  testing::FakeHttpServer server;
  server.reply("GET", "/media", 200, std::string(4096, 'a'), "application/octet-stream");
  Request request;
  request.url = server.base_url() + "/media";
  // The bound is inclusive: an answer of 4096 bytes passes a limit of 4096 and fails one of 4095.
  // The failure has its own code, so a caller can tell it from an unreachable server.
  for (const auto& [limit, fits] : {std::pair{4096u, true}, std::pair{4095u, false}}) {
    request.max_answer_bytes = limit;
    const auto result = HttpClient().get(request);
    if (fits) {
      ASSERT_TRUE(result.ok()) << result.status().message();
      EXPECT_EQ(result->body.size(), 4096u);
    } else {
      EXPECT_EQ(result.code(), Code::LimitReached);
      EXPECT_EQ(result.status().message(), "the answer is over 4095 bytes");
    }
  }
}

TEST(HttpClient, JoinUrlPutsExactlyOneSlash) {
  EXPECT_EQ(join_url("http://h/v1", "chat"), "http://h/v1/chat");
  EXPECT_EQ(join_url("http://h/v1/", "/chat"), "http://h/v1/chat");
}

// A refusal's words as one line: the peer's own message, or the first line
// of a plain or markup body, never a whole page.
TEST(HttpClient, ErrorMessageIsTheRefusalsWordsOnOneLine) {
  // The title is preferred to the body here; taking the body's text would add the server name and
  // version from the footer.
  const std::string nginx_page =
      "<html>\r\n<head><title>501 Not Implemented</title></head>\r\n<body>\r\n<center><h1>501 Not "
      "Implemented</h1></center>\r\n<hr><center>nginx/1.22.1</center>\r\n</body>\r\n</html>\r\n";
  // Without a usable title, the body's text is joined with runs of white space reduced to one
  // space, and styles, scripts and comments are left out. Plain text gives its first line that is
  // not blank. Long text is cut to 200 characters plus "...", so 300 become 203.
  const struct {
    const char* name;
    std::string body;
    std::string words;
  } cases[] = {
      {"provider JSON", R"({"error": {"message": "Invalid API Key", "type": "invalid_request_error"}})",
       "Invalid API Key"},
      {"search JSON", R"({"detail": {"error": "Unauthorized: missing or invalid API key."}})",
       "Unauthorized: missing or invalid API key."},
      {"HTML page with a title", nginx_page, "501 Not Implemented"},
      {"HTML without a title",
       "<!DOCTYPE html><html><head><style>p { color: red }</style><script>var x = '<b>';</script></head>"
       "<body><!-- note --><p>Service\t <b>unavailable</b></p>\n<p>later</p></body></html>",
       "Service unavailable later"},
      {"an empty title", "<html><title> </title><body>Bad gateway</body></html>", "Bad gateway"},
      {"plain text over lines", "\n\n  upstream   down \nsecond line\n", "upstream down"},
      {"blank", " \r\n ", "(empty body)"},
      {"markup without text", "<html><body></body></html>", "(empty body)"},
      {"long line", std::string(300, 'x'), std::string(200, 'x') + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(error_message(c.body), c.words) << c.name;
}

}  // namespace
}  // namespace kelvo::core::http
