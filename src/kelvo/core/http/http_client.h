#pragma once
// Every outgoing HTTP request of the system goes through here (libcurl),
// each with "User-Agent: kelvo/VERSION". One call is one exchange: no
// retries, no redirects followed. A call never throws: the peer's answer
// (whatever its status) or the Status of why none came.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/core/status/status.h"

namespace kelvo::core::http {

// libcurl's process-wide set-up, undone when destroyed. The program's main
// (and the test binary's) holds one from before any thread starts until
// every HttpClient is gone; nothing else sets the library up or tears it down.
class ClientLibrary {
 public:
  ClientLibrary();
  ~ClientLibrary();
  ClientLibrary(const ClientLibrary&) = delete;
  ClientLibrary& operator=(const ClientLibrary&) = delete;
};

// One part of a multipart/form-data body; a file part when `filename` is
// set, sent with `content_type` when that is set.
struct FormPart {
  std::string name;
  std::string content;
  std::optional<std::string> filename;
  std::optional<std::string> content_type = std::nullopt;
};

struct Request {
  std::string url;
  // A Unix-domain socket to connect to instead of the URL's host and port
  // (the URL is then "http://localhost/path"); "" connects over TCP.
  std::string unix_socket;
  std::vector<std::string> headers;  // "Name: value"
  // The body as is, sent with `content_type`; ignored when `form` is not empty.
  std::string body;
  std::string content_type = "application/json";
  std::vector<FormPart> form;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds timeout{120'000};  // the whole exchange
  // An answer body growing past this ends the exchange: LimitReached.
  std::optional<std::size_t> max_answer_bytes = std::nullopt;
};

struct Response {
  long status = 0;
  std::string body;
  std::string content_type = {};  // as the peer sent it; "" when it sent none
};

// True for application/json and any type ending in "+json" (parameters and
// letter case aside).
bool is_json_content_type(std::string_view content_type);

// "User-Agent" of every request.
std::string user_agent();

// Makes the exchanges. It keeps its libcurl clients between exchanges with
// their idle connections, so a request to a peer already talked to needs no
// new connection (one the peer closed is opened afresh). Thread safe: each
// exchange has a client of its own. The program's main (or the service)
// owns one and hands it to whoever talks to a peer.
class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // POSTs the request and waits for the answer or the time-out. The peer's
  // answer, whatever its status; else Unavailable with why no answer came
  // (refused, time-out, ...), LimitReached for an answer over the request's
  // max_answer_bytes, or Cancelled once cancel() was called.
  Result<Response> post(const Request& request) const;
  // The same as a GET: the body, content type and form are not sent.
  Result<Response> get(const Request& request) const;

  // Aborts the exchanges under way (they end Cancelled within a fraction of
  // a second) and every later one, for a stop that must not wait them out.
  void cancel() const;

  class IdleClients;  // the implementation's own

 private:
  std::unique_ptr<IdleClients> idle_;
};

// The peer's own words for a refusal, from the usual JSON error shapes
// ({"error": {"message": ...}}, {"detail": {"error": ...}}, {"error": ...},
// {"detail": ...}, {"message": ...}); otherwise the first line of the body
// that holds anything (of a page of markup: its title, else its text without
// the tags, on one line), at most 200 characters ("(empty body)" when there
// is none). Every one of `secrets` is masked before anything is cut, so no
// cut can split one.
std::string error_message(const std::string& body, std::span<const std::string> secrets = {});

// Why an exchange with `party` ("the provider", "Tavily") gave no usable
// answer: "cannot reach PARTY: why" or "HTTP 401: the party's own words";
// nothing when it answered 200. Every one of `secrets` (the configured keys)
// is masked in the text, wherever the peer or libcurl put it.
// Ok when it answered 200; else Unavailable (Cancelled passes unchanged).
Status exchange_failure(const Result<Response>& result, std::string_view party, std::span<const std::string> secrets);

// "base" + "/" + "path" with exactly one slash between them, whether or not
// the base ends with one ("http://h/v1/" + "chat" -> "http://h/v1/chat").
std::string join_url(std::string_view base, std::string_view path);

}  // namespace kelvo::core::http
