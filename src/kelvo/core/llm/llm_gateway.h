#pragma once
// The LLM gateway: the only part of the system that talks to the model
// provider (Groq, or any OpenAI-compatible server at GROQ_BASE_URL). Chat and
// transcription try the configured keys one after the other, starting at the
// process-wide current_key_index, until one attempt succeeds or every key has
// failed once in the call. A failed attempt (connection failure, time-out, any
// status but 200, an answer of the wrong shape, an unreadable audio file) logs
// a warning and moves the index on for good; a success leaves it in place.
// Nothing is thrown to the caller for a provider, network, file or key failure,
// and no log line holds a key.
//
// The program builds one gateway from the settings it read at start-up and
// hands it by reference to whoever talks to the model (the conversation
// engine, the scheduler): nothing binds settings later, inside a run.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/core/config/settings.h"
#include "kelvo/schema/chat_message.h"

namespace kelvo::core::llm {

// The chat answers when no model answer can be had, in the worker format.
inline constexpr std::string_view NO_KEYS_ANSWER =
    R"({"status": "error", "reply": "Please configure a Groq API key to start chatting. Run \"kelvo onboard\" to set it up.", "actions": [], "thought": "No API keys"})";
inline constexpr std::string_view ALL_KEYS_FAILED_ANSWER =
    R"({"status": "error", "reply": "I am currently unable to connect to my language engine. Please try again shortly.", "actions": [], "thought": "All API keys failed"})";

// Position of the key the next call tries first; one value for the whole
// process, shared by chat and transcription, 0 at start, never stored. Read and
// written without a lock: each failure stores (tried index + 1) mod the number
// of keys, so overlapping calls can only change which key a call starts with.
extern std::atomic<std::size_t> current_key_index;

struct Timeouts {
  std::chrono::milliseconds connect{std::chrono::seconds(10)};
  std::chrono::milliseconds chat{std::chrono::seconds(120)};           // the whole exchange
  std::chrono::milliseconds transcription{std::chrono::seconds(300)};  // the whole exchange
};

// The type a transcription's file part is sent with, from its extension:
// "audio/ogg" for ".ogg" (a voice note), the provider's other formats by
// name, "application/octet-stream" for anything else.
std::string audio_content_type(std::string_view file_name);

class LlmGateway {
 public:
  // `base_url` with or without a trailing "/", e.g. "https://api.groq.com/openai/v1".
  LlmGateway(std::vector<std::string> api_keys, std::string model, std::string whisper_model, std::string base_url,
             Timeouts timeouts = {});
  // GROQ_API_KEYS, GROQ_MODEL, WHISPER_MODEL and GROQ_BASE_URL of the settings.
  explicit LlmGateway(const config::Settings& settings);

  // POST {base}/chat/completions with exactly {"model": MODEL, "messages": messages}.
  // Returns choices[0].message.content unchanged; no value when the provider's
  // content is null (or missing). With no key: NO_KEYS_ANSWER, no request made;
  // when every key failed: ALL_KEYS_FAILED_ANSWER.
  std::optional<std::string> get_response_with_system(const std::vector<schema::ChatMessage>& messages) const;

  // POST {base}/audio/transcriptions, a multipart form with "file" (the last
  // path component as file name, every byte of the file, read afresh for each
  // attempt, with the audio_content_type of its name), "model" =
  // WHISPER_MODEL and "response_format" = "text". Returns the transcript
  // trimmed of white space (an answer of a JSON type: its "text" member); ""
  // with no key (the file is not opened) or when every key failed. The file
  // is only read.
  std::string transcribe_audio(const std::string& audio_file_path) const;

  const std::vector<std::string> API_KEYS;
  const std::string MODEL;
  const std::string WHISPER_MODEL;

 private:
  std::string base_url_;
  Timeouts timeouts_;
};

}  // namespace kelvo::core::llm
