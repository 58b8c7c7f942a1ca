#pragma once
// The LLM gateway: the only part of the system that talks to the model
// provider (Groq, or any OpenAI-compatible server at GROQ_BASE_URL). Chat and
// transcription try the configured keys one after the other, starting at the
// gateway's current key index, until one attempt succeeds or every key has
// failed once in the call. A failed attempt (connection failure, time-out, any
// status but 200, an answer of the wrong shape, an unreadable audio file) logs
// a warning and moves the index on for good; a success leaves it in place.
// Nothing is thrown to the caller for a provider, network, file or key
// failure: it is a Status (NoKeys, Unavailable, or Cancelled once the HTTP
// client was cancelled), and no log line or message holds a key.
//
// The program builds one gateway from the settings it read at start-up and
// hands it by reference to whoever talks to the model (the conversation
// engine, the scheduler, the voice webhook): nothing binds settings later,
// inside a run, and the key index lives as long as that one gateway.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/core/config/settings.h"
#include "kelvo/core/http/http_client.h"
#include "kelvo/core/status/status.h"
#include "kelvo/schema/chat_message.h"

namespace kelvo::core::llm {

// Each attempt's limits (an attempt is one key's exchange). A provider that
// takes the connection and never answers costs at most `chat` per key, as
// with the provider's own SDK (60 s, 5 s to connect), before the next key or
// the owner's notice. A transcription gets the same plus its file's upload
// on a slow line (`upload_bytes_per_second`): 61 s for a minute of voice
// note, about 3 minutes for the 32 MiB the voice webhook takes.
struct Timeouts {
  std::chrono::milliseconds connect{std::chrono::seconds(5)};
  std::chrono::milliseconds chat{std::chrono::seconds(60)};           // the whole exchange
  std::chrono::milliseconds transcription{std::chrono::seconds(60)};  // the whole exchange, before the upload's time
  std::chrono::milliseconds vision{std::chrono::seconds(60)};         // the whole exchange, before the upload's time
  std::size_t upload_bytes_per_second = 256u << 10;
};

// The whole exchange one attempt may take that uploads `bytes`: `base` (a
// transcription's or a picture's) plus the upload at upload_bytes_per_second.
std::chrono::milliseconds with_upload_time(std::chrono::milliseconds base, const Timeouts& timeouts, std::size_t bytes);

// The provider refuses a request with a picture larger than this (4 MB).
inline constexpr std::size_t VISION_REQUEST_LIMIT_BYTES = 4'000'000;

// The type a transcription's file part is sent with, from its extension:
// "audio/ogg" for ".ogg" (a voice note), the provider's other formats by
// name, "application/octet-stream" for anything else.
std::string audio_content_type(std::string_view file_name);

class LlmGateway {
 public:
  // `base_url` with or without a trailing "/", e.g. "https://api.groq.com/openai/v1".
  // The HTTP client must outlive the gateway.
  // Without a vision model, describe_image refuses every picture.
  LlmGateway(const http::HttpClient& http, std::vector<std::string> api_keys, std::string model,
             std::string whisper_model, std::string base_url, Timeouts timeouts = {}, std::string vision_model = {});
  // GROQ_API_KEYS, GROQ_MODEL, WHISPER_MODEL, VISION_MODEL and GROQ_BASE_URL of the settings.
  LlmGateway(const http::HttpClient& http, const config::Settings& settings);

  // POST {base}/chat/completions with exactly {"model": MODEL, "messages": messages}.
  // Returns choices[0].message.content unchanged; no value when the provider's
  // content is null (or missing). NoKeys with no key (no request made);
  // Unavailable when every key failed.
  Result<std::optional<std::string>> get_response_with_system(const std::vector<schema::ChatMessage>& messages) const;

  // POST {base}/audio/transcriptions, a multipart form with "file" (the last
  // path component as file name, every byte of the file, read afresh for each
  // attempt, with the audio_content_type of its name), "model" =
  // WHISPER_MODEL and "response_format" = "text". Returns the transcript
  // trimmed of white space (an answer of a JSON type: its "text" member);
  // NoKeys with no key (the file is not opened), Unavailable when every key
  // failed. The file is only read.
  Result<std::string> transcribe_audio(const std::string& audio_file_path) const;

  // POST {base}/chat/completions with {"model": VISION_MODEL, "messages":
  // [one user message whose content is PICTURE_DESCRIPTION_PROMPT as a text
  // part and the picture as an image_url part, a "data:TYPE;base64,..." URL]}.
  // `type` is "image/jpeg", "image/png" or "image/webp". Returns the model's
  // description trimmed of white space. InvalidInput, without a request, for
  // another type, no VISION_MODEL, or a request over VISION_REQUEST_LIMIT_BYTES (make the
  // picture fit first: largest_picture_bytes()); NoKeys with no key;
  // Unavailable when every key failed or the model gave no description
  // (which is not the key's fault: the index stays).
  Result<std::string> describe_image(std::string_view bytes, std::string_view type) const;

  // The most bytes a picture may have for describe_image's request to fit.
  std::size_t largest_picture_bytes() const;

  // Position of the key the next call tries first: shared by chat and
  // transcription, 0 at start, never stored. Each failure stores (tried
  // index + 1) mod the number of keys, so overlapping calls can only change
  // which key a call starts with.
  std::size_t current_key_index() const { return current_key_index_.load(); }

  const std::vector<std::string> API_KEYS;
  const std::string MODEL;
  const std::string WHISPER_MODEL;
  const std::string VISION_MODEL;

 private:
  // The failover loop shared by chat and transcription.
  template <class T, class Attempt>
  Result<T> with_failover(std::string_view operation, const Attempt& attempt) const;

  // POST {base}/chat/completions with `body`, through the failover; `operation` names it in the log.
  Result<std::optional<std::string>> chat_completion(std::string_view operation, const std::string& body,
                                                     std::chrono::milliseconds timeout) const;

  // The body of describe_image's request for a base64 text of the picture.
  std::string vision_body(std::string_view type, std::string_view base64) const;

  const http::HttpClient& http_;
  std::string base_url_;
  Timeouts timeouts_;
  mutable std::atomic<std::size_t> current_key_index_{0};
};

}  // namespace kelvo::core::llm
