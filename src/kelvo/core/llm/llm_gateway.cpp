#include "kelvo/core/llm/llm_gateway.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <span>
#include <system_error>
#include <utility>

#include "kelvo/core/files/file_guard.h"
#include "kelvo/core/files/io.h"
#include "kelvo/core/http/http_client.h"
#include "kelvo/core/logging/log.h"
#include "kelvo/core/prompts/templates.h"
#include "kelvo/core/text/json_reader.h"
#include "kelvo/core/text/json_writer.h"
#include "kelvo/core/text/secrets.h"
#include "kelvo/core/text/unicode.h"

namespace kelvo::core::llm {

namespace {

using ChatAnswer = std::optional<std::string>;

// An answer with status 200 that does not hold what was asked for.
Status failed(std::string why) { return Status::unavailable("HTTP 200 but " + std::move(why)); }

// choices[0].message.content of a chat answer; a missing or null content is no text.
Result<ChatAnswer> read_chat_answer(const std::string& body, std::span<const std::string> keys) {
  const std::optional<Json> parsed = text::try_read_json(body);
  if (!parsed) return failed("the answer is not JSON: " + http::error_message(body, keys));
  const Json& answer = *parsed;
  if (!answer.is_object()) return failed("the answer is not a JSON object");
  const auto choices = answer.find("choices");
  if (choices == answer.end() || !choices->is_array() || choices->empty()) return failed("the answer has no choices");
  const Json& choice = choices->front();
  const auto message = choice.is_object() ? choice.find("message") : choice.end();
  if (!choice.is_object() || message == choice.end() || !message->is_object()) {
    return failed("the first choice has no message");
  }
  const auto content = message->find("content");
  if (content == message->end() || content->is_null()) return ChatAnswer();
  if (!content->is_string()) return failed("the message content is not text");
  return ChatAnswer(content->get<std::string>());
}

// A transcript answered as bare text, or as JSON (some OpenAI-compatible
// servers answer so whatever response_format says): its "text" member.
Result<std::string> read_transcript(const http::Response& response) {
  if (!http::is_json_content_type(response.content_type)) return text::trim(response.body);
  const std::optional<Json> parsed = text::try_read_json(response.body);
  if (!parsed || !parsed->is_object()) return failed("the JSON answer is not a JSON object");
  const auto transcript = parsed->find("text");
  if (transcript == parsed->end() || !transcript->is_string()) return failed("the JSON answer has no \"text\"");
  return text::trim(transcript->get<std::string>());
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

// The picture as base64, without line breaks.
std::string base64(std::string_view bytes) {
  std::string encoded(4 * ((bytes.size() + 2) / 3), '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  encoded.resize(static_cast<std::size_t>(std::max(length, 0)));
  return encoded;
}

bool is_picture_type(std::string_view type) { return type == "image/jpeg" || type == "image/png" || type == "image/webp"; }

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

std::chrono::milliseconds with_upload_time(std::chrono::milliseconds base, const Timeouts& timeouts, std::size_t bytes) {
  const std::size_t rate = std::max<std::size_t>(timeouts.upload_bytes_per_second, 1);
  return base + std::chrono::milliseconds(bytes / rate * 1000 + bytes % rate * 1000 / rate);
}

LlmGateway::LlmGateway(const http::HttpClient& http, std::vector<std::string> api_keys, std::string model,
                       std::string whisper_model, std::string base_url, Timeouts timeouts, std::string vision_model)
    : API_KEYS(std::move(api_keys)),
      MODEL(std::move(model)),
      WHISPER_MODEL(std::move(whisper_model)),
      VISION_MODEL(std::move(vision_model)),
      http_(http),
      base_url_(std::move(base_url)),
      timeouts_(timeouts) {}

LlmGateway::LlmGateway(const http::HttpClient& http, const config::Settings& settings)
    : LlmGateway(http, settings.GROQ_API_KEYS, settings.GROQ_MODEL, settings.WHISPER_MODEL, settings.GROQ_BASE_URL, {},
                 settings.VISION_MODEL) {}

// Each key at most once, from the current index on; a failure moves the index
// past the key that failed. A cancelled attempt ends the call at once and
// moves nothing: the key did not fail.
template <class T, class Attempt>
Result<T> LlmGateway::with_failover(std::string_view operation, const Attempt& attempt) const {
  const size_t total_keys = API_KEYS.size();
  for (size_t attempts = 0; attempts < total_keys; ++attempts) {
    const size_t index = current_key_index_.load() % total_keys;
    Result<T> outcome = Status::internal("no attempt was made");
    try {
      outcome = attempt(API_KEYS[index]);
    } catch (const std::exception& e) {
      outcome = Status::unavailable(e.what());
    } catch (...) {
      outcome = Status::unavailable("unexpected failure");
    }
    if (outcome.ok() || outcome.code() == Code::Cancelled) return outcome;
    logging::warning(fmt::format("Key index {} ({}) failed: {}", index, operation,
                                 text::mask_secrets(outcome.status().message(), API_KEYS)));
    current_key_index_.store((index + 1) % total_keys);
  }
  return Status::unavailable(fmt::format("all {} Groq API keys failed", total_keys));
}

Result<std::optional<std::string>> LlmGateway::get_response_with_system(
    const std::vector<schema::ChatMessage>& messages) const {
  if (API_KEYS.empty()) {
    logging::error("No Groq API keys configured.");
    return Status::no_keys("no Groq API key is configured");
  }
  Json payload = Json::object();
  payload["model"] = MODEL;
  payload["messages"] = schema::to_json(messages);
  return chat_completion("Chat", text::to_json_text(payload), timeouts_.chat);
}

Result<std::optional<std::string>> LlmGateway::chat_completion(std::string_view operation, const std::string& body,
                                                              std::chrono::milliseconds timeout) const {
  const std::string url = http::join_url(base_url_, "chat/completions");
  auto outcome = with_failover<ChatAnswer>(operation, [&](const std::string& key) -> Result<ChatAnswer> {
    http::Request request;
    request.url = url;
    request.headers = {"Authorization: Bearer " + key};
    request.body = body;
    request.connect_timeout = timeouts_.connect;
    request.timeout = timeout;
    const auto result = http_.post(request);
    if (Status failure = http::exchange_failure(result, "the provider", API_KEYS); !failure.ok()) return failure;
    return read_chat_answer(result->body, API_KEYS);
  });
  if (outcome.code() == Code::Unavailable) logging::error(fmt::format("All Groq API keys failed for {}.", operation));
  return outcome;
}

Result<std::string> LlmGateway::transcribe_audio(const std::string& audio_file_path) const {
  if (API_KEYS.empty()) {
    logging::error("No Groq API keys configured for transcription.");
    return Status::no_keys("no Groq API key is configured");
  }
  const std::string url = http::join_url(base_url_, "audio/transcriptions");
  const std::string file_name = std::filesystem::path(audio_file_path).filename().string();

  auto outcome = with_failover<std::string>("Whisper", [&](const std::string& key) -> Result<std::string> {
    http::Request request;
    request.url = url;
    request.headers = {"Authorization: Bearer " + key};
    std::string bytes;
    if (auto failure = read_file(audio_file_path, bytes)) return Status::io_error(std::move(*failure));
    request.timeout = with_upload_time(timeouts_.transcription, timeouts_, bytes.size());
    request.form = {{"file", std::move(bytes), file_name, audio_content_type(file_name)},
                    {"model", WHISPER_MODEL, std::nullopt},
                    {"response_format", "text", std::nullopt}};
    request.connect_timeout = timeouts_.connect;
    const auto result = http_.post(request);
    if (Status failure = http::exchange_failure(result, "the provider", API_KEYS); !failure.ok()) return failure;
    return read_transcript(*result);
  });
  if (outcome.code() == Code::Unavailable) logging::error("All Groq API keys failed for Whisper.");
  return outcome;
}

std::string LlmGateway::vision_body(std::string_view type, std::string_view base64) const {
  Json text_part = Json::object();
  text_part["type"] = "text";
  text_part["text"] = prompts::PICTURE_DESCRIPTION_PROMPT;
  Json image_part = Json::object();
  image_part["type"] = "image_url";
  image_part["image_url"] = Json::object();
  image_part["image_url"]["url"] = fmt::format("data:{};base64,{}", type, base64);
  Json message = Json::object();
  message["role"] = "user";
  message["content"] = Json::array({std::move(text_part), std::move(image_part)});
  Json payload = Json::object();
  payload["model"] = VISION_MODEL;
  payload["messages"] = Json::array({std::move(message)});
  return text::to_json_text(payload);
}

std::size_t LlmGateway::largest_picture_bytes() const {
  // Base64 takes 4 bytes for every 3; image/webp is as long as the longest of the type names.
  const std::size_t around = vision_body("image/webp", "").size();
  return around >= VISION_REQUEST_LIMIT_BYTES ? 0 : (VISION_REQUEST_LIMIT_BYTES - around) / 4 * 3;
}

Result<std::string> LlmGateway::describe_image(std::string_view bytes, std::string_view type) const {
  if (!is_picture_type(type)) {
    return Status::invalid_input(fmt::format("a picture of type \"{}\" is not sent to the model", type));
  }
  if (VISION_MODEL.empty()) return Status::invalid_input("no vision model is set (VISION_MODEL)");
  const std::string body = vision_body(type, base64(bytes));
  if (body.size() > VISION_REQUEST_LIMIT_BYTES) {
    return Status::invalid_input(fmt::format("the picture makes a request of {} bytes, more than the provider's {}",
                                             body.size(), VISION_REQUEST_LIMIT_BYTES));
  }
  if (API_KEYS.empty()) {
    logging::error("No Groq API keys configured for vision.");
    return Status::no_keys("no Groq API key is configured");
  }
  const auto outcome = chat_completion("Vision", body, with_upload_time(timeouts_.vision, timeouts_, body.size()));
  if (!outcome.ok()) return outcome.status();
  std::string description = outcome->has_value() ? text::trim(**outcome) : std::string();
  if (description.empty()) return Status::unavailable("the model gave no description of the picture");
  return description;
}

}  // namespace kelvo::core::llm
