#include "kelvo/routes/webhook_answers.h"

#include <fmt/format.h>

#include <charconv>

#include "kelvo/core/http/header_words.h"
#include "kelvo/core/logging/log.h"
#include "kelvo/core/prompts/messages.h"
#include "kelvo/core/text/percent_encoding.h"
#include "kelvo/core/text/unicode.h"

namespace kelvo::routes {
namespace {

namespace logging = core::logging;
namespace text = core::text;

// A header a bridge percent-encoded, read back as well-formed UTF-8 of at
// most `code_points`; one that is not percent-encoded is taken as it is.
std::string header_text(std::string_view raw, std::size_t code_points) {
  const std::string decoded = text::percent_decoded(raw).value_or(std::string(raw));
  return text::first_code_points(text::to_valid_utf8(decoded), code_points);
}

// A file name on one line: control characters (line breaks too) as blanks.
std::string one_line(std::string_view utf8) {
  std::string line;
  text::for_each_code_point(utf8, [&](char32_t c) {
    const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
    text::append_utf8(line, control ? U' ' : c);
  });
  return text::trim(line);
}

std::string lower_ascii(std::string_view word) {
  std::string lower(word);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// A byte count as a bridge writes it: digits alone, within 64 bits.
std::optional<std::uint64_t> byte_count(std::string_view raw) {
  std::uint64_t count = 0;
  const auto [end, error] = std::from_chars(raw.data(), raw.data() + raw.size(), count);
  if (raw.empty() || error != std::errc() || end != raw.data() + raw.size()) return std::nullopt;
  return count;
}

}  // namespace

WebhookAnswer answer(int http_status, Json body) { return {http_status, std::move(body)}; }
Json with_status(const char* status) { return Json{{"status", status}}; }
Json ignored(const char* reason) { return Json{{"status", "ignored"}, {"reason", reason}}; }
Json failed(const std::string& message) { return Json{{"status", "error"}, {"message", message}}; }
WebhookAnswer busy() { return answer(503, with_status("busy")); }

WebhookAnswer unread_body(std::size_t limit) {
  return answer(413, failed(fmt::format("the body could not be read whole or is larger than {} MiB", limit >> 20)));
}

std::optional<WebhookAnswer> refuse_stranger(const RouteContext& context, const std::string& sender_number) {
  const std::string clean_master = text::keep_digits(context.master_number);
  if (is_boss(sender_number, context.master_number)) return std::nullopt;
  context.logs->unauthorized.log(logging::Level::Warning, "Unauthorized! Sender " +
                                                              logging::quoted(sender_number, logging::QUOTED_SENDER) +
                                                              " does not match Master " + clean_master);
  return answer(200, with_status("unauthorized"));
}

void hand_off(const RouteContext& context, service::InboxMessage message, Respond respond) {
  const std::string number = message.sender;
  context.hand_off(std::move(message), [logs = context.logs, number, respond = std::move(respond)](const Status& stored) {
    if (stored.ok()) return respond(answer(200, with_status("received")));
    const std::string from = logging::quoted(number, logging::QUOTED_SENDER);
    if (stored.code() == Code::Busy) {
      logs->busy.log(logging::Level::Warning, "Conversation queue is full; the message from " + from + " was refused (busy)");
      return respond(busy());
    }
    logging::error("The message from " + from + " cannot be stored, so it was refused: " + stored.message());
    respond(answer(503, failed("the message cannot be stored: " + stored.message())));
  });
}

void tell_owner(const RouteContext& context, const std::string& number, const std::string& fixed_reply,
                std::vector<std::pair<std::string, std::string>> values) {
  values.emplace_back("owner", context.owner_name ? context.owner_name() : core::prompts::owner_name(Json::object()));
  if (context.tell_owner) context.tell_owner(number, core::prompts::fill_placeholders(fixed_reply, values));
}

PostedMedium posted_medium(const core::http::RequestHead& head) {
  const std::string bridge_id(head.field("X-Message-Id"));
  return {std::string(head.field("X-Sender")), bridge_id.empty() ? std::nullopt : std::optional(bridge_id),
          lower_ascii(core::http::first_word(core::http::without_blanks(head.field("Content-Type")))),
          header_text(head.field("X-Caption"), MAX_CAPTION_CODE_POINTS),
          one_line(header_text(head.field("X-File-Name"), MAX_FILE_NAME_CODE_POINTS)),
          lower_ascii(core::http::without_blanks(head.field("X-Left-Out"))),
          byte_count(core::http::without_blanks(head.field("X-Size")))};
}

}  // namespace kelvo::routes
