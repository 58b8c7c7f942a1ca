#pragma once
// Every outgoing HTTP request of the system goes through here (libcurl).
// One call is one exchange: no retries, no redirects followed, no state kept
// between calls. A call never throws: either the peer's answer (whatever its
// status) or an error text saying why no answer came (refused, time-out, ...).
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::core::http {

// libcurl's process-wide set-up, undone when destroyed. The program's main
// (and the test binary's) holds one from before any thread starts until
// every request is over; nothing else sets the library up or tears it down.
// While it lives, clients are kept between exchanges with their idle
// connections, so a request to a peer already talked to needs no new
// connection (a connection the peer closed is opened afresh).
class ClientLibrary {
 public:
  ClientLibrary();
  ~ClientLibrary();
  ClientLibrary(const ClientLibrary&) = delete;
  ClientLibrary& operator=(const ClientLibrary&) = delete;
};

// One part of a multipart/form-data body; a file part when `filename` is set.
struct FormPart {
  std::string name;
  std::string content;
  std::optional<std::string> filename;
};

struct Request {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  // The body as is, sent with `content_type`; ignored when `form` is not empty.
  std::string body;
  std::string content_type = "application/json";
  std::vector<FormPart> form;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds timeout{120'000};  // the whole exchange
};

struct Response {
  long status = 0;
  std::string body;
};

struct Result {
  std::optional<Response> response;  // set when the peer answered
  std::string error;                 // set when it did not
};

// POSTs the request and waits for the answer or the time-out.
Result post(const Request& request);
// The same as a GET: the body, content type and form are not sent.
Result get(const Request& request);

// The peer's own words for a refusal, from the usual JSON error shapes
// ({"error": {"message": ...}}, {"detail": {"error": ...}}, {"error": ...},
// {"detail": ...}, {"message": ...}); otherwise the first line of the body
// that holds anything (of a page of markup: its title, else its text without
// the tags, on one line), at most 200 characters ("(empty body)" when there
// is none).
std::string error_message(const std::string& body);

// Why an exchange with `party` ("the provider", "Tavily") gave no usable
// answer: "cannot reach PARTY: why" or "HTTP 401: the party's own words";
// nothing when it answered 200. Every one of `secrets` (the configured keys)
// is masked in the text, wherever the peer or libcurl put it.
std::optional<std::string> exchange_failure(const Result& result, std::string_view party,
                                            std::span<const std::string> secrets);

// "base" + "/" + "path" with exactly one slash between them, whether or not
// the base ends with one ("http://h/v1/" + "chat" -> "http://h/v1/chat").
std::string join_url(std::string_view base, std::string_view path);

}  // namespace kelvo::core::http
