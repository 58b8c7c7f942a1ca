#include "kelvo/core/llm/llm_gateway.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <system_error>
#include <utility>

#include "kelvo/core/files/file_guard.h"
#include "kelvo/core/files/io.h"
#include "kelvo/core/http/http_client.h"
#include "kelvo/core/logging/log.h"
#include "kelvo/core/text/json_reader.h"
#include "kelvo/core/text/json_writer.h"
#include "kelvo/core/text/secrets.h"
#include "kelvo/core/text/unicode.h"

namespace kelvo::core::llm {

std::atomic<std::size_t> current_key_index{0};

namespace {

// What one attempt with one key gave: a text (or no text) on success, else why it failed.
struct Outcome {
  bool ok = false;
  std::optional<std::string> text;
  std::string error;
};

Outcome succeeded(std::optional<std::string> text) { return {true, std::move(text), {}}; }
Outcome failed(std::string error) { return {false, std::nullopt, std::move(error)}; }

// choices[0].message.content of a chat answer; a missing or null content is no text.
Outcome read_chat_answer(const std::string& body) {
  const std::optional<Json> parsed = text::try_read_json(body);
  if (!parsed) return failed("HTTP 200 but the answer is not JSON: " + http::error_message(body));
  const Json& answer = *parsed;
  if (!answer.is_object()) return failed("HTTP 200 but the answer is not a JSON object");
  const auto choices = answer.find("choices");
  if (choices == answer.end() || !choices->is_array() || choices->empty()) {
    return failed("HTTP 200 but the answer has no choices");
  }
  const Json& choice = choices->front();
  const auto message = choice.is_object() ? choice.find("message") : choice.end();
  if (!choice.is_object() || message == choice.end() || !message->is_object()) {
    return failed("HTTP 200 but the first choice has no message");
  }
  const auto content = message->find("content");
  if (content == message->end() || content->is_null()) return succeeded(std::nullopt);
  if (!content->is_string()) return failed("HTTP 200 but the message content is not text");
  return succeeded(content->get<std::string>());
}

// A transcript answered as bare text, or as JSON (some OpenAI-compatible
// servers answer so whatever response_format says): its "text" member.
Outcome read_transcript(const http::Response& response) {
  if (!http::is_json_content_type(response.content_type)) return succeeded(text::trim(response.body));
  const std::optional<Json> parsed = text::try_read_json(response.body);
  if (!parsed || !parsed->is_object()) return failed("HTTP 200 but the JSON answer is not a JSON object");
  const auto transcript = parsed->find("text");
  if (transcript == parsed->end() || !transcript->is_string()) {
    return failed("HTTP 200 but the JSON answer has no \"text\"");
  }
  return succeeded(text::trim(transcript->get<std::string>()));
}

// Every byte of the file, or why it cannot be read.
std::optional<std::string> read_file(const std::string& path, std::string& bytes) {
  auto failure = [&path](int error) {
    return fmt::format("cannot read audio file {}: {}", path,
                       std::error_code(error, std::generic_category()).message());
  };
  const files::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return failure(errno);
  bytes.clear();
  if (auto error = files::read_up_to(file.get(), SIZE_MAX, bytes)) return failure(*error);
  return std::nullopt;
}

// The failover loop shared by chat and transcription: each key at most once,
// from current_key_index on; a failure moves the index past the key that failed.
// The successful outcome, or nothing when every key failed.
std::optional<Outcome> with_failover(const std::vector<std::string>& keys, std::string_view operation,
                                     const std::function<Outcome(const std::string& key)>& attempt) {
  const size_t total_keys = keys.size();
  for (size_t attempts = 0; attempts < total_keys; ++attempts) {
    // The index is always below total_keys for the one gateway of a process;
    // the modulo only keeps a test's smaller key list in range.
    const size_t index = current_key_index.load() % total_keys;
    Outcome outcome;
    try {
      outcome = attempt(keys[index]);
    } catch (const std::exception& e) {
      outcome = failed(e.what());
    } catch (...) {
      outcome = failed("unexpected failure");
    }
    if (outcome.ok) return outcome;
    logging::warning(fmt::format("Key index {} ({}) failed: {}", index, operation, text::mask_secrets(outcome.error, keys)));
    current_key_index.store((index + 1) % total_keys);
  }
  return std::nullopt;
}

}  // namespace

std::string audio_content_type(std::string_view file_name) {
  static constexpr std::pair<std::string_view, std::string_view> TYPES[] = {
      {".ogg", "audio/ogg"},  {".oga", "audio/ogg"},   {".opus", "audio/ogg"}, {".mp3", "audio/mpeg"},
      {".mpeg", "audio/mpeg"}, {".mpga", "audio/mpeg"}, {".m4a", "audio/mp4"}, {".mp4", "audio/mp4"},
      {".wav", "audio/wav"},  {".webm", "audio/webm"}, {".flac", "audio/flac"}};
  const size_t dot = file_name.rfind('.');
  const std::string extension = dot == std::string_view::npos ? "" : text::to_lower(file_name.substr(dot));
  for (const auto& [known, type] : TYPES) {
    if (extension == known) return std::string(type);
  }
  return "application/octet-stream";
}

LlmGateway::LlmGateway(std::vector<std::string> api_keys, std::string model, std::string whisper_model,
                       std::string base_url, Timeouts timeouts)
    : API_KEYS(std::move(api_keys)),
      MODEL(std::move(model)),
      WHISPER_MODEL(std::move(whisper_model)),
      base_url_(std::move(base_url)),
      timeouts_(timeouts) {}

LlmGateway::LlmGateway(const config::Settings& settings)
    : LlmGateway(settings.GROQ_API_KEYS, settings.GROQ_MODEL, settings.WHISPER_MODEL, settings.GROQ_BASE_URL) {}

std::optional<std::string> LlmGateway::get_response_with_system(
    const std::vector<schema::ChatMessage>& messages) const {
  if (API_KEYS.empty()) {
    logging::error("No Groq API keys configured.");
    return std::string(NO_KEYS_ANSWER);
  }
  Json payload = Json::object();
  payload["model"] = MODEL;
  payload["messages"] = schema::to_json(messages);
  const std::string body = text::to_json_text(payload);
  const std::string url = http::join_url(base_url_, "chat/completions");

  const auto outcome = with_failover(API_KEYS, "Chat", [&](const std::string& key) {
    http::Request request;
    request.url = url;
    request.headers = {"Authorization: Bearer " + key};
    request.body = body;
    request.connect_timeout = timeouts_.connect;
    request.timeout = timeouts_.chat;
    const http::Result result = http::post(request);
    if (auto failure = http::exchange_failure(result, "the provider", API_KEYS)) return failed(std::move(*failure));
    return read_chat_answer(result.response->body);
  });
  if (outcome) return outcome->text;
  logging::error("All Groq API keys failed for Chat.");
  return std::string(ALL_KEYS_FAILED_ANSWER);
}

std::string LlmGateway::transcribe_audio(const std::string& audio_file_path) const {
  if (API_KEYS.empty()) {
    logging::error("No Groq API keys configured for transcription.");
    return {};
  }
  const std::string url = http::join_url(base_url_, "audio/transcriptions");
  const std::string file_name = std::filesystem::path(audio_file_path).filename().string();

  const auto outcome = with_failover(API_KEYS, "Whisper", [&](const std::string& key) {
    http::Request request;
    request.url = url;
    request.headers = {"Authorization: Bearer " + key};
    std::string bytes;
    if (auto failure = read_file(audio_file_path, bytes)) return failed(std::move(*failure));
    request.form = {{"file", std::move(bytes), file_name, audio_content_type(file_name)},
                    {"model", WHISPER_MODEL, std::nullopt},
                    {"response_format", "text", std::nullopt}};
    request.connect_timeout = timeouts_.connect;
    request.timeout = timeouts_.transcription;
    const http::Result result = http::post(request);
    if (auto failure = http::exchange_failure(result, "the provider", API_KEYS)) return failed(std::move(*failure));
    return read_transcript(*result.response);
  });
  if (outcome) return outcome->text.value_or(std::string());
  logging::error("All Groq API keys failed for Whisper.");
  return {};
}

}  // namespace kelvo::core::llm
