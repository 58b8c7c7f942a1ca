#pragma once
// Posts spooled messages to `kelvo serve`'s webhooks on its Unix-domain
// socket (never TCP, where another process may have taken the port), as the
// linked-device bridge does:
//   text:     POST /whatsapp/incoming/text  {"sender", "message", "id", "quoted"?, "edits"?}
//   audio:    POST /whatsapp/incoming/audio raw bytes, X-Sender, X-Message-Id
//   image:    POST /whatsapp/incoming/image raw bytes, X-Sender,
//             X-Message-Id, X-Caption?, Content-Type
//   document: POST /whatsapp/incoming/document raw bytes (none for a
//             document without media), X-Sender, X-Message-Id,
//             X-File-Name?, X-Caption?, Content-Type (as WhatsApp gave it)
//   a picture or a document left out (SpoolEntry::left_out): its route with
//             no bytes, its headers, X-Left-Out and, when its size is known, X-Size
// Captions and file names are percent-encoded UTF-8, as JavaScript's
// encodeURIComponent writes them; an empty one is left out.
// It says what the answer means for the entry: Delivered (any 2xx), Retry
// (5xx, 408, 429, no answer) or Rejected (any other status: Kelvo will never
// take it). Never throws.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "kelvo/bridge/cloud/spool.h"
#include "kelvo/core/http/http_client.h"

namespace kelvo::bridge::cloud {

inline constexpr std::chrono::seconds TEXT_POST_TIMEOUT{30};
// A medium's answer waits for its transcription, description or reading, failover included.
inline constexpr std::chrono::seconds MEDIA_POST_TIMEOUT{600};
inline constexpr std::string_view IMAGE_WEBHOOK = "/whatsapp/incoming/image";
inline constexpr std::string_view DOCUMENT_WEBHOOK = "/whatsapp/incoming/document";
inline constexpr std::size_t MAX_KELVO_ANSWER_BYTES = 64u << 10;

enum class Outcome { Delivered, Retry, Rejected };

// Whether a refusal with this HTTP status may pass when the same request
// is made later: 5xx, 408 (timed out), 429 (too many). Kelvo's answers and
// the provider's alike.
inline bool retry_may_help(long status) { return status >= 500 || status == 408 || status == 429; }

struct PostVerdict {
  Outcome outcome;
  std::string reason;  // "HTTP 503 (busy)", "cannot reach Kelvo: ..."
};

class KelvoClient {
 public:
  // Kelvo listening on `socket` (its run/kelvo.sock); `http` must outlive this.
  KelvoClient(const core::http::HttpClient& http, std::filesystem::path socket);

  PostVerdict post_text(const SpoolEntry& entry) const;
  // A voice note, a picture or a document with `bytes` (its medium's, or none).
  PostVerdict post_media(const SpoolEntry& entry, std::string bytes) const;

 private:
  PostVerdict post(core::http::Request request) const;

  const core::http::HttpClient& http_;
  const std::filesystem::path socket_;
};

}  // namespace kelvo::bridge::cloud
