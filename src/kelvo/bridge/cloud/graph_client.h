#pragma once
// WhatsApp's Cloud API (Meta's Graph API) as this bridge uses it, through
// the HttpClient handed in, every request with "Authorization: Bearer TOKEN":
//   POST {base}/{version}/{phone-number-id}/messages  a text, a template, a
//                                                    read receipt with typing
//   GET  {base}/{version}/{media-id}                 a medium's download URL
//   GET  that URL                                    its bytes (within the bound asked)
// A failure is a Status whose message is the provider's own words (or why
// it could not be reached), the access token and the app secret masked:
//   Unavailable   may work later: no answer, 5xx, 408, 429, a download cut short
//   InvalidInput  refused for good: any other status, an answer that cannot be used
//   LimitReached  the medium is larger than the bound asked, by the size the
//                 provider states or by the bytes that came
//   Corrupt       the bytes that came do not match the digest given
// No retries here; never throws.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo/bridge/cloud/cloud_settings.h"
#include "kelvo/core/http/http_client.h"
#include "kelvo/core/status/status.h"

namespace kelvo::bridge::cloud {

// A voice note's bound (pictures' and PDFs' are Kelvo's own, core/media).
inline constexpr std::size_t MAX_AUDIO_BYTES = 32u << 20;
// Kelvo waits 10 s for /send and 5 s for /presence; the provider gets less.
inline constexpr std::chrono::seconds SEND_TIMEOUT{9};
inline constexpr std::chrono::seconds TYPING_TIMEOUT{4};
inline constexpr std::chrono::seconds MEDIA_TIMEOUT{120};

class GraphClient {
 public:
  // Both must outlive this client.
  GraphClient(const core::http::HttpClient& http, const CloudSettings& settings);

  // A text message to `to` (digits): the message's id.
  Result<std::string> send_text(std::string_view to, std::string_view text) const;
  // The configured template with `text` as its one body parameter.
  Result<std::string> send_template(std::string_view to, std::string_view text) const;
  // Marks `message_id` read and shows typing in its chat.
  Status show_typing(std::string_view message_id) const;
  // The bytes of a medium, at most `max_bytes`; they must match the digest
  // `sha256` (as the webhook gave it; "" for none) and the one the provider
  // gives with the medium's address, when it gives one. `stated_size`, when
  // given, is set to the size the provider states, when it states one.
  Result<std::string> fetch_medium(std::string_view media_id, std::size_t max_bytes = MAX_AUDIO_BYTES,
                                   std::string_view sha256 = "",
                                   std::optional<std::uint64_t>* stated_size = nullptr) const;

  // "https://graph.facebook.com/v23.0"
  std::string api_url() const;

 private:
  Result<std::string> post_message(const Json& body) const;
  Result<core::http::Response> exchange(core::http::Request request, bool post) const;
  Status failure(const Result<core::http::Response>& result, std::size_t max_bytes = 0) const;

  const core::http::HttpClient& http_;
  const CloudSettings& settings_;
};

}  // namespace kelvo::bridge::cloud
