// Any request a local process could send the webhooks once it passed the
// peer check. The first byte picks the route; for the voice webhook the
// bytes up to the first line break are the X-Sender value and the rest the
// audio. Every answer must be a status object with an HTTP status the
// routes use, and no voice file may be left behind.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "driver/scratch_dir.h"
#include "kelvo/core/logging/stderr_sink.h"
#include "kelvo/routes/webhook_routes.h"

namespace {

namespace fs = std::filesystem;
using kelvo::routes::RouteContext;
using kelvo::routes::WebhookAnswer;

const fs::path& voice_dir() {
  static const ScratchDir dir;
  return dir.path();
}

// No key, so a transcription answers "" at once and nothing leaves the process.
const kelvo::core::http::HttpClient http;
const kelvo::core::llm::LlmGateway gateway(http, {}, "model", "whisper", "http://127.0.0.1:9");
bool queue_full = false;

// Pictures and PDFs are not fuzzed here: a reader that cannot start.
const kelvo::core::media::MediaReader reader("/nonexistent/kelvo-media-reader");

const RouteContext& context() {
  static const RouteContext routes{
      .master_number = "+1 23",
      .gateway = gateway,
      .media_reader = reader,
      .hand_off =
          [](kelvo::service::InboxMessage, std::function<void(kelvo::Status)> stored) {
            stored((queue_full = !queue_full) ? kelvo::Status::busy("full") : kelvo::Status());
          },
      .tell_owner = [](const std::string&, const std::string&) {},
      .owner_name = [] { return std::string("Boss"); },
      .read_settings = [] { return kelvo::core::config::Settings{}; },
      .temp_dir = voice_dir(),
      .kelvo_home = "/nonexistent",
      .runs_pending = [] { return std::size_t{0}; },
  };
  return routes;
}

// Every answer comes at once here (the stand-in inbox answers at once), and once.
void check(const WebhookAnswer& answer) {
  const int status = answer.http_status;
  if (status != 200 && status != 413 && status != 503) std::abort();
  if (!answer.body.is_object() || !answer.body.contains("status") || !answer.body["status"].is_string()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kelvo::core::logging::StderrSink quiet(kelvo::core::logging::Level::Error);
  static const kelvo::core::logging::Installation installed(quiet);
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    kelvo::routes::answer_text_message(context(), rest, check);
    return 0;
  }
  const size_t line_end = rest.find('\n');
  const std::string sender(rest.substr(0, line_end));
  const std::string audio(line_end == std::string_view::npos ? std::string_view() : rest.substr(line_end + 1));
  kelvo::routes::answer_audio_message(context(), sender, std::nullopt,
                                      [&] { return std::optional<std::string>(audio); }, check);
  if (!fs::is_empty(voice_dir())) std::abort();
  return 0;
}
