#include "kelvo/core/http/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "kelvo/core/http/header_words.h"
#include "kelvo/core/text/json.h"
#include "kelvo/core/text/json_reader.h"
#include "kelvo/core/text/secrets.h"
#include "kelvo/core/text/unicode.h"
#include "kelvo/version.h"

namespace kelvo::core::http {
namespace {

// Where an answer's body goes, and how much of it may come.
struct AnswerBody {
  std::string bytes;
  std::optional<std::size_t> limit;
  bool over_limit = false;
};

// A page of markup (an HTML error page, say) as its words: its title, else
// its text without scripts, styles, comments and tags.
std::string words_of_markup(const std::string& page) {
  static const RE2 title("(?is)<title[^>]*>(.*?)</title");
  static const RE2 hidden("(?is)<(?:script|style)[^>]*>.*?</(?:script|style)[^>]*>|<!--.*?-->");
  static const RE2 tag("<[^>]*>");
  std::string words;
  if (RE2::PartialMatch(page, title, &words) && !text::trim(words).empty()) return words;
  words = page;
  RE2::GlobalReplace(&words, hidden, " ");
  RE2::GlobalReplace(&words, tag, " ");
  return words;
}

// The text with its runs of white space (line breaks too) made one space.
std::string one_line(std::string_view text) {
  static const RE2 spaces("\\s+");
  std::string line = text::trim(text);
  RE2::GlobalReplace(&line, spaces, " ");
  return line;
}

// The first line that holds anything, as one_line() has it.
std::string first_line(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = std::min(text.find_first_of("\r\n", start), text.size());
    if (std::string line = one_line(text.substr(start, end - start)); !line.empty()) return line;
    start = end + 1;
  }
  return {};
}

size_t append_body(char* data, size_t size, size_t count, void* target) {
  auto& body = *static_cast<AnswerBody*>(target);
  if (body.limit && body.bytes.size() + size * count > *body.limit) {
    body.over_limit = true;
    return 0;  // libcurl ends the transfer
  }
  body.bytes.append(data, size * count);
  return size * count;
}

using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
using Mime = std::unique_ptr<curl_mime, decltype(&curl_mime_free)>;

constexpr size_t MAX_IDLE_CLIENTS = 8;

// Stops a transfer once its client's owner was cancelled; libcurl calls it
// several times a second while an exchange is under way.
int abort_when_cancelled(void* cancelled, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(cancelled)->load() ? 1 : 0;
}

}  // namespace

// Clients between exchanges. Each keeps its idle connections, so the next
// request to a peer already talked to skips the TCP (and TLS) set-up; a
// client is reset before each use and serves one exchange at a time.
class HttpClient::IdleClients {
 public:
  IdleClients() { idle_.reserve(MAX_IDLE_CLIENTS); }  // handing back then never allocates
  ~IdleClients() {
    for (CURL* client : idle_) curl_easy_cleanup(client);
  }
  CURL* take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        CURL* client = idle_.back();
        idle_.pop_back();
        curl_easy_reset(client);
        return client;
      }
    }
    return curl_easy_init();
  }
  void give_back(CURL* client) {
    std::lock_guard lock(mutex_);
    if (idle_.size() < MAX_IDLE_CLIENTS) {
      idle_.push_back(client);
      return;
    }
    curl_easy_cleanup(client);
  }

  std::atomic<bool> cancelled{false};

 private:
  std::mutex mutex_;
  std::vector<CURL*> idle_;
};

namespace {

// One client for one exchange, handed back when it goes.
class Client {
 public:
  explicit Client(HttpClient::IdleClients& pool) : pool_(pool), handle_(pool.take()) {}
  ~Client() {
    if (handle_ != nullptr) pool_.give_back(handle_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  CURL* get() const { return handle_; }

 private:
  HttpClient::IdleClients& pool_;
  CURL* handle_;
};

enum class Method { Get, Post };

Result<Response> perform(HttpClient::IdleClients& pool, Method method, const Request& request) {
  if (pool.cancelled.load()) return Status::cancelled("the program is stopping");
  const Client client(pool);  // first, so it outlives the header list and the form that it points to
  CURL* handle = client.get();
  if (handle == nullptr) return Status::unavailable("cannot create an HTTP client");

  HeaderList headers(nullptr, &curl_slist_free_all);
  auto add_header = [&headers](const std::string& line) {
    // The list grows in place or moves; either way the new head owns it all.
    curl_slist* list = headers.release();
    if (curl_slist* grown = curl_slist_append(list, line.c_str())) list = grown;
    headers.reset(list);
  };
  for (const auto& line : request.headers) add_header(line);
  add_header("Expect:");  // no 100-continue round trip for large bodies

  Mime mime(nullptr, &curl_mime_free);
  if (method == Method::Get) {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  } else if (request.form.empty()) {
    add_header("Content-Type: " + request.content_type);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
  } else {
    mime.reset(curl_mime_init(handle));
    for (const auto& part : request.form) {
      curl_mimepart* field = curl_mime_addpart(mime.get());
      curl_mime_name(field, part.name.c_str());
      curl_mime_data(field, part.content.data(), part.content.size());
      if (part.filename) curl_mime_filename(field, part.filename->c_str());
      if (part.content_type) curl_mime_type(field, part.content_type->c_str());
    }
    curl_easy_setopt(handle, CURLOPT_MIMEPOST, mime.get());
  }

  AnswerBody body{.bytes = {}, .limit = request.max_answer_bytes};
  char error_buffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  if (!request.unix_socket.empty()) curl_easy_setopt(handle, CURLOPT_UNIX_SOCKET_PATH, request.unix_socket.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &append_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);  // time-outs without SIGALRM: thread safe
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  const std::string agent = user_agent();
  curl_easy_setopt(handle, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &abort_when_cancelled);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &pool.cancelled);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);

  const CURLcode code = curl_easy_perform(handle);
  if (code == CURLE_ABORTED_BY_CALLBACK) return Status::cancelled("the program is stopping");
  if (body.over_limit) return Status::limit_reached(fmt::format("the answer is over {} bytes", *body.limit));
  if (code != CURLE_OK) return Status::unavailable(error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code));
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  const char* content_type = nullptr;
  curl_easy_getinfo(handle, CURLINFO_CONTENT_TYPE, &content_type);
  return Response{status, std::move(body.bytes), content_type != nullptr ? content_type : ""};
}

Result<Response> exchange(HttpClient::IdleClients& pool, Method method, const Request& request) {
  try {
    return perform(pool, method, request);
  } catch (const std::exception& e) {
    return Status::unavailable(e.what());
  } catch (...) {
    return Status::unavailable("unexpected failure of the HTTP client");
  }
}

}  // namespace

ClientLibrary::ClientLibrary() { curl_global_init(CURL_GLOBAL_DEFAULT); }
ClientLibrary::~ClientLibrary() { curl_global_cleanup(); }

HttpClient::HttpClient() : idle_(std::make_unique<IdleClients>()) {}
HttpClient::~HttpClient() = default;

std::string user_agent() { return std::string("kelvo/") + VERSION; }

bool is_json_content_type(std::string_view content_type) {
  const std::string_view type = first_word(content_type);
  constexpr std::string_view SUFFIX = "+json";
  return same_token(type, "application/json") ||
         (type.size() >= SUFFIX.size() && same_token(type.substr(type.size() - SUFFIX.size()), SUFFIX));
}

Result<Response> HttpClient::post(const Request& request) const { return exchange(*idle_, Method::Post, request); }
Result<Response> HttpClient::get(const Request& request) const { return exchange(*idle_, Method::Get, request); }
void HttpClient::cancel() const { idle_->cancelled.store(true); }

Status exchange_failure(const Result<Response>& result, std::string_view party, std::span<const std::string> secrets) {
  if (result.code() == Code::Cancelled) return result.status();
  if (!result.ok()) {
    return Status::unavailable(
        text::mask_secrets(fmt::format("cannot reach {}: {}", party, result.status().message()), secrets));
  }
  if (result->status == 200) return {};
  // Masked before the words are cut out (a cut could split a key) and after
  // (JSON escapes in the body could spell one).
  const std::string words = error_message(result->body, secrets);
  return Status::unavailable(text::mask_secrets(fmt::format("HTTP {}: {}", result->status, words), secrets));
}

std::string error_message(const std::string& raw_body, std::span<const std::string> secrets) {
  const std::string body = text::mask_secrets(raw_body, secrets);
  const Json parsed = text::try_read_json(body).value_or(Json());
  if (parsed.is_object()) {
    for (const char* outer : {"error", "detail", "message"}) {
      const auto found = parsed.find(outer);
      if (found == parsed.end()) continue;
      if (found->is_string()) return found->get<std::string>();
      if (!found->is_object()) continue;
      for (const char* inner : {"message", "error"}) {
        const auto words = found->find(inner);
        if (words != found->end() && words->is_string()) return words->get<std::string>();
      }
    }
  }
  constexpr size_t SHOWN_CODE_POINTS = 200;
  const std::string trimmed = text::trim(body);
  // Line breaks in markup are only layout: its words are one line.
  const std::string line = trimmed.starts_with('<') ? one_line(words_of_markup(trimmed)) : first_line(trimmed);
  if (line.empty()) return "(empty body)";
  return text::excerpt(line, SHOWN_CODE_POINTS);
}

std::string join_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string url(base);
  url += '/';
  url += path;
  return url;
}

}  // namespace kelvo::core::http
