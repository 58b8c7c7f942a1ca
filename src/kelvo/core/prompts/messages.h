#pragma once
// The fixed replies the assistant sends without asking the model, and the one
// helper that fills their single-brace placeholders.
//
// The texts are constants built at load and never change. Placeholders are a
// name in single braces ({owner}, {bot_name}, {tone}); the texts hold no other
// braces.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo/core/text/json.h"

namespace kelvo::core::prompts {

// Sent unchanged when the worker loop has used all its turns (two lines; it
// says "Sir" and has no placeholder).
extern const std::string COMPLEX_TASK_MESSAGE;
// Sent when the registry refuses a schedule whose time has passed; {owner} is
// the identity's "owner" value, or "Boss" when the identity has none.
extern const std::string PAST_TIME_ERROR_MESSAGE;
// A greeting with {owner}, {bot_name} and {tone} from the identity.
extern const std::string FIRST_MESSAGE_TEMPLATE;

// Sent when a run cannot store what it must (the disk is full, the database
// fails): the run ends there. {owner}, as in PAST_TIME_ERROR_MESSAGE.
extern const std::string STORAGE_FAILED_MESSAGE;
// Sent when a voice note cannot be turned into text. {owner}, as above.
extern const std::string VOICE_NOT_UNDERSTOOD_MESSAGE;

// The replies to a picture or a document that is not read, each with
// {owner} as above; {picture} and {document} name it (picture_name(),
// document_name()), {reason} is one of the reasons below.
extern const std::string PICTURE_NOT_DESCRIBED_MESSAGE;
extern const std::string UNSUPPORTED_PICTURE_MESSAGE;
extern const std::string DOCUMENT_NOT_READ_MESSAGE;
extern const std::string UNSUPPORTED_DOCUMENT_MESSAGE;
// Why, in a few words that follow "I could not ...: ".
extern const std::string MEDIA_DAMAGED_REASON;
extern const std::string MEDIA_TOO_LARGE_REASON;
extern const std::string PICTURE_TOO_MANY_PIXELS_REASON;
extern const std::string MEDIA_TOO_SLOW_REASON;
extern const std::string MEDIA_UNREADABLE_REASON;
extern const std::string PDF_ENCRYPTED_REASON;
extern const std::string PDF_WITHOUT_TEXT_REASON;
extern const std::string VISION_UNAVAILABLE_REASON;
extern const std::string VISION_NO_KEYS_REASON;

// The replies to a picture or a document the bridge left out for its size
// or type (it did not bring its bytes), with {owner}, {picture} and
// {document} as above and {reason} one of the reasons after them: a
// picture's {size} is left_out_size() (" (7.2 MiB)", or ""), {limit} the
// bound ("5 MiB"), {type} picture_type_name() ("a GIF").
extern const std::string PICTURE_LEFT_OUT_MESSAGE;
extern const std::string DOCUMENT_LEFT_OUT_MESSAGE;
extern const std::string PICTURE_TOO_LARGE_REASON;
extern const std::string PDF_TOO_LARGE_REASON;
extern const std::string PICTURE_OF_TYPE_REASON;
// Why, when the bridge says a reason of which this make knows nothing.
extern const std::string NOT_CARRIED_REASON;

// " (7.2 MiB)": `bytes` in MiB, rounded up to a tenth ("5.1 MiB" for one
// byte over 5 MiB; "6 MiB" for six exactly), or "" for none.
std::string left_out_size(std::optional<std::uint64_t> bytes);
// "a GIF", "a HEIC", ...: a picture type a phone may send that Kelvo does
// not take, named as the owner knows it; nothing for any other type.
std::optional<std::string> picture_type_name(std::string_view media_type);

// How those replies name what the owner sent: `your picture` or `your
// picture "<the caption's first 40 characters>…"`; `your document "<file
// name>"` or `your document`.
std::string picture_name(std::string_view caption);
std::string document_name(std::string_view file_name);

// What enters the conversation for what the owner sent beyond a plain
// text: fixed frames around the outside text, for the model (they never
// name the owner). Placeholders are filled in one pass, so an outside text
// that holds "{caption}" stays as it is.
//   a picture: its description, then the caption when there is one;
std::string picture_frame(std::string_view description, std::string_view caption);
//   a PDF: its file name (may be empty), the pages read of its pages, the
//   note of what was left out (pdf_cut_note(), may be empty), its text,
//   then the caption when there is one;
std::string document_frame(std::string_view file_name, std::size_t pages_read, std::size_t pages,
                           std::string_view cut_note, std::string_view text, std::string_view caption);
//   a reply that quotes a message: the quoted text, then the reply;
std::string quoted_frame(std::string_view quoted, std::string_view reply);
//   an edit that enters as a message of its own: "(edited) " and the new text.
std::string edited_frame(std::string_view new_text);

// Sent when no model can be asked: no Groq key is configured, or every key
// failed. Each goes with the thought that stands for it in the worker's plan.
extern const std::string NO_KEYS_REPLY;
extern const std::string NO_KEYS_THOUGHT;
extern const std::string ALL_KEYS_FAILED_REPLY;
extern const std::string ALL_KEYS_FAILED_THOUGHT;

// How the fixed replies address the owner: the identity's "owner" value in
// its text form, or "Boss" when the identity has none.
std::string owner_name(const Json& identity);

// `text` with its {owner} filled by owner_name(identity).
std::string for_owner(std::string_view text, const Json& identity);

// Replaces every "{name}" whose name is given in `values` by its value, in one
// pass from left to right: a value is never searched again, so a value that
// itself holds "{owner}" stays as it is. Every other brace, unknown names
// included, is copied unchanged. When a name is given twice, the first wins.
std::string fill_placeholders(std::string_view text,
                              const std::vector<std::pair<std::string, std::string>>& values);

}  // namespace kelvo::core::prompts
