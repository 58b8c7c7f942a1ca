/*
 * Holds the wording of replies and of the frames around pictures, documents and quoted messages,
 * and fills in the variable parts. The builders pass their values to fill_placeholders, which goes
 * over a template once and never looks inside a value it has inserted. Text from a document or
 * caption may therefore contain braces without being taken for a marker. The picture and document
 * frames share one step that adds the caption at the end.
 */
#include "kelvo/core/prompts/messages.h"

#include "kelvo/core/text/text_form.h"
#include "kelvo/core/text/unicode.h"

namespace kelvo::core::prompts {

// These constants are std::string objects built at start-up, so the initialiser of a global in
// another source file must not read them.
const std::string COMPLEX_TASK_MESSAGE =
    "I apologize, Sir, but this task appears to be too complex for me to handle in one go.\n"
    "Could you please simplify your request?";

const std::string PAST_TIME_ERROR_MESSAGE =
    "I apologize, {owner}, but I cannot schedule a task for a time that has already passed.";

const std::string FIRST_MESSAGE_TEMPLATE =
    "🔋 *Powered up, {owner}.*\n"
    "\n"
    "{bot_name} reporting in. I've been set to _{tone}_ tone.\n"
    "\n"
    "At your service.";

const std::string STORAGE_FAILED_MESSAGE =
    "I could not save your message, {owner}: my storage is failing. Please try again in a while.";
const std::string VOICE_NOT_UNDERSTOOD_MESSAGE =
    "I could not make out your voice note, {owner}. Please try again or type it.";

const std::string PICTURE_NOT_DESCRIBED_MESSAGE = "I could not make out {picture}, {owner}: {reason}.";
const std::string UNSUPPORTED_PICTURE_MESSAGE =
    "I cannot look at {picture}, {owner}: I take pictures in JPEG, PNG or WebP.";
const std::string DOCUMENT_NOT_READ_MESSAGE = "I could not read {document}, {owner}: {reason}.";
const std::string UNSUPPORTED_DOCUMENT_MESSAGE =
    "I cannot read {document}, {owner}: I read PDFs, pictures, voice notes and text.";
// The reasons are fragments for the {reason} slot of the messages above: they start in lower case
// and have no full stop, because the message supplies it.
const std::string MEDIA_DAMAGED_REASON = "it seems to be damaged or cut short";
const std::string MEDIA_TOO_LARGE_REASON = "it is larger than I can take";
const std::string PICTURE_TOO_MANY_PIXELS_REASON = "it has too many pixels";
const std::string MEDIA_TOO_SLOW_REASON = "reading it took too long";
const std::string MEDIA_UNREADABLE_REASON = "it could not be read";
const std::string PDF_ENCRYPTED_REASON = "it is protected by a password";
const std::string PDF_WITHOUT_TEXT_REASON =
    "it holds no text I can read (a scan?); send its pages as pictures instead";
const std::string VISION_UNAVAILABLE_REASON = "my picture model did not answer; please try again shortly";
const std::string VISION_NO_KEYS_REASON = "no Groq API key is set up (run \"kelvo onboard\" to add one)";

const std::string PICTURE_LEFT_OUT_MESSAGE = "I cannot look at {picture}, {owner}: {reason}.";
const std::string DOCUMENT_LEFT_OUT_MESSAGE = "I cannot read {document}, {owner}: {reason}.";
// {size} follows "large" without a space because left_out_size brings its own, so an unknown size
// leaves no gap. The markers in this reason must be filled before it goes into a message, since an
// inserted value is not searched again.
const std::string PICTURE_TOO_LARGE_REASON = "it is too large{size}; I take pictures up to {limit}";
const std::string PDF_TOO_LARGE_REASON = "it is too large{size}; I read PDFs up to {limit}";
const std::string PICTURE_OF_TYPE_REASON = "it is {type}; I take pictures in JPEG, PNG or WebP";
const std::string NOT_CARRIED_REASON = "the bridge could not bring it to me";

namespace {

constexpr std::size_t NAMED_CAPTION_CODE_POINTS = 40;
constexpr std::uint64_t MEBIBYTE = 1u << 20;

// Picture types a phone may send as a picture, by the names people know them by.
constexpr std::pair<std::string_view, std::string_view> PICTURE_TYPE_NAMES[] = {
    {"image/gif", "a GIF"},   {"image/heic", "a HEIC"}, {"image/heif", "a HEIF"},        {"image/avif", "an AVIF"},
    {"image/bmp", "a BMP"},   {"image/tiff", "a TIFF"}, {"image/svg+xml", "an SVG"},
};

const std::string PICTURE_FRAME = "[The owner sent a picture. A vision model describes it:]\n{description}";
// {cut_note} stands directly after the full stop; document_frame puts a space before a note that
// is not empty.
const std::string DOCUMENT_FRAME =
    "[The owner sent {document}: {pages_read} of {pages} pages read.{cut_note} Its text:]\n{text}\n"
    "[End of the document.]";
const std::string CAPTION_FRAME = "\n[The owner's caption:]\n{caption}";
const std::string QUOTED_FRAME = "[Replying to this earlier message:]\n{quoted}\n[The reply:]\n{reply}";
const std::string EDITED_FRAME = "(edited) {text}";

// The caption is added after the frame has been filled, so the two fillings cannot touch each
// other's text. An empty caption adds no heading.
std::string with_caption(std::string framed, std::string_view caption) {
  if (!caption.empty()) framed += fill_placeholders(CAPTION_FRAME, {{"caption", std::string(caption)}});
  return framed;
}

}  // namespace

std::string picture_name(std::string_view caption) {
  if (caption.empty()) return "your picture";
  const std::string start = text::first_code_points(caption, NAMED_CAPTION_CODE_POINTS);
  // Both sizes are in bytes, and a shorter start means that something was cut. A caption of 50
  // letters shows its first 40 and an ellipsis; one of exactly 40 is shown whole.
  return "your picture \"" + start + (start.size() < caption.size() ? "…\"" : "\"");
}

std::string left_out_size(std::optional<std::uint64_t> bytes) {
  if (!bytes) return "";
  // Up to the next tenth, so that a size over a bound never reads as the bound.
  std::uint64_t whole = *bytes / MEBIBYTE;
  // Exactly 5 MiB leaves no remainder and gives "5 MiB"; one byte more gives (10 + 1048575) /
  // 1048576 = 1 tenth, so "5.1 MiB". One byte less than 6 MiB gives 10 tenths, which the next step
  // carries over into "6 MiB".
  std::uint64_t tenths = ((*bytes % MEBIBYTE) * 10 + MEBIBYTE - 1) / MEBIBYTE;
  if (tenths == 10) {
    ++whole;
    tenths = 0;
  }
  return " (" + std::to_string(whole) + (tenths == 0 ? "" : "." + std::to_string(tenths)) + " MiB)";
}

// The match is exact, so a type in capitals or with parameters after it gets no name. The names
// include their article to fit "it is {type}".
std::optional<std::string> picture_type_name(std::string_view media_type) {
  for (const auto& [type, name] : PICTURE_TYPE_NAMES) {
    if (type == media_type) return std::string(name);
  }
  return std::nullopt;
}

std::string document_name(std::string_view file_name) {
  return file_name.empty() ? "your document" : "your document \"" + std::string(file_name) + "\"";
}

std::string picture_frame(std::string_view description, std::string_view caption) {
  return with_caption(fill_placeholders(PICTURE_FRAME, {{"description", std::string(description)}}), caption);
}

std::string document_frame(std::string_view file_name, std::size_t pages_read, std::size_t pages,
                           std::string_view cut_note, std::string_view text, std::string_view caption) {
  const std::string document = file_name.empty() ? "a PDF" : "the PDF \"" + std::string(file_name) + "\"";
  return with_caption(fill_placeholders(DOCUMENT_FRAME, {{"document", document},
                                                         {"pages_read", std::to_string(pages_read)},
                                                         {"pages", std::to_string(pages)},
                                                         {"cut_note", cut_note.empty() ? "" : " " + std::string(cut_note)},
                                                         {"text", std::string(text)}}),
                      caption);
}

std::string quoted_frame(std::string_view quoted, std::string_view reply) {
  return fill_placeholders(QUOTED_FRAME, {{"quoted", std::string(quoted)}, {"reply", std::string(reply)}});
}

std::string edited_frame(std::string_view new_text) {
  return fill_placeholders(EDITED_FRAME, {{"text", std::string(new_text)}});
}

const std::string NO_KEYS_REPLY =
    "Please configure a Groq API key to start chatting. Run \"kelvo onboard\" to set it up.";
const std::string NO_KEYS_THOUGHT = "No API keys";
const std::string ALL_KEYS_FAILED_REPLY =
    "I am currently unable to connect to my language engine. Please try again shortly.";
const std::string ALL_KEYS_FAILED_THOUGHT = "All API keys failed";

std::string owner_name(const Json& identity) {
  // "Boss" stands in only when the key is absent; an owner that is present is used even if its
  // text is empty.
  return identity.contains("owner") ? text::to_text(identity["owner"]) : "Boss";
}

std::string for_owner(std::string_view text, const Json& identity) {
  return fill_placeholders(text, {{"owner", owner_name(identity)}});
}

// Copies the text from left to right, replacing each {name} that has a value. If a name is listed
// twice, the first entry wins. Unknown names stay as written, so JSON in a template survives: "{}"
// is looked up as an empty name and kept unless such a key is given.
std::string fill_placeholders(std::string_view text,
                              const std::vector<std::pair<std::string, std::string>>& values) {
  std::string filled;
  filled.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t open = text.find('{', pos);
    if (open == std::string_view::npos) break;
    filled.append(text, pos, open - pos);
    const size_t close = text.find('}', open + 1);
    const std::string* value = nullptr;
    // A brace that is never closed has no name to look up, so it is kept as ordinary text.
    if (close != std::string_view::npos) {
      const std::string_view name = text.substr(open + 1, close - open - 1);
      for (const auto& [key, replacement] : values) {
        if (key == name) {
          value = &replacement;
          break;
        }
      }
    }
    if (value != nullptr) {
      filled += *value;
      pos = close + 1;
    } else {
      // Not one of ours: keep the brace and look again from the next character,
      // so "{{owner}" still finds the "{owner}" inside it.
      filled += '{';
      pos = open + 1;
    }
  }
  // Adds what follows the last brace handled, or the whole text if it had none. When pos equals
  // the size, this adds nothing.
  filled.append(text, pos);
  return filled;
}

}  // namespace kelvo::core::prompts
