// The picture and document webhooks (webhook_routes.h): a medium turned into
// text in its frame before the bridge is answered, as a voice note is.
#include <fmt/format.h>

#include <variant>

#include "kelvo/core/logging/log.h"
#include "kelvo/core/prompts/messages.h"
#include "kelvo/core/text/unicode.h"
#include "kelvo/routes/endpoints.h"
#include "kelvo/routes/webhook_answers.h"
#include "kelvo/routes/webhook_routes.h"

namespace kelvo::routes {
namespace {

namespace logging = core::logging;
namespace media = core::media;
namespace prompts = core::prompts;
namespace text = core::text;

constexpr std::size_t LOGGED_DESCRIPTION_CODE_POINTS = 40;  // as a transcript
constexpr std::size_t LOGGED_FILE_NAME_CODE_POINTS = 30;    // as a text message
// Compared exactly, so another letter case or a parameter after the type makes it a different
// type.
constexpr std::string_view PDF_TYPE = "application/pdf";

// Why a medium could not be read, in the owner's words.
const std::string& reason_for(media::MediaProblem problem) {
  // There is no default label, so a compiler that warns about switches can point out a new problem
  // that lacks a reason. The two that break out share the general "unreadable" text; for pictures,
  // WrongType is answered before this is called.
  switch (problem) {
    case media::MediaProblem::TooLarge: return prompts::MEDIA_TOO_LARGE_REASON;
    case media::MediaProblem::Unreadable: return prompts::MEDIA_DAMAGED_REASON;
    case media::MediaProblem::Encrypted: return prompts::PDF_ENCRYPTED_REASON;
    case media::MediaProblem::NoText: return prompts::PDF_WITHOUT_TEXT_REASON;
    case media::MediaProblem::TooManyPixels: return prompts::PICTURE_TOO_MANY_PIXELS_REASON;
    case media::MediaProblem::TooSlow: return prompts::MEDIA_TOO_SLOW_REASON;
    case media::MediaProblem::WrongType:
    case media::MediaProblem::ReaderFailed: break;
  }
  return prompts::MEDIA_UNREADABLE_REASON;
}

std::string from(const PostedMedium& posted) { return logging::quoted(posted.sender, logging::QUOTED_SENDER); }

// For the log alone; the owner gets the words from reason_for instead of this detail.
std::string read_failure(const media::MediaFailure& failure) {
  return fmt::format("{}: {}", media::problem_name(failure.problem), failure.detail);
}

// The reply and the answer for a picture that is not described.
void not_described(const RouteContext& context, const PostedMedium& posted, const std::string& reason,
                   const Respond& respond) {
  tell_owner(context, posted.sender, prompts::PICTURE_NOT_DESCRIBED_MESSAGE,
             {{"picture", prompts::picture_name(posted.caption)}, {"reason", reason}});
  respond(answer(200, ignored("Image not described")));
}

// A fixed reply and its values.
struct Reply {
  // A reference, so the string must outlive the reply; the fixed prompt texts do, while a text
  // built on the spot belongs in `values`.
  const std::string& text;
  std::vector<std::pair<std::string, std::string>> values;
};

// Tells the owner `reply` once for the post's bridge id, so a repost after
// a lost answer says nothing again, and answers "ignored" with `reason`.
// Only for what a repost cannot change (a type, a size): a picture the
// model failed on may be described when it comes again. `what` is logged.
void reply_once(const RouteContext& context, const PostedMedium& posted, const std::string& what, const Reply& reply,
                const char* reason, const Respond& respond) {
  // Without a bridge id or a store to take it from, reposts cannot be recognised, and the owner is
  // told on each one.
  if (posted.bridge_id && context.take_once) {
    // Taken before the owner is told, so of two posts with the same id only the one that gets true
    // sends the reply.
    const Result<bool> first = context.take_once(*posted.bridge_id);
    // Tested before the general failure, because Busy is not ok either and would otherwise be
    // logged as an error and answered with 503 as a message that cannot be stored.
    if (first.code() == Code::Busy) return respond(busy());
    if (!first.ok()) {
      logging::error(what + "; its id cannot be stored, so it was refused: " + first.status().message());
      // Nothing is said to the owner here: with the id unstored, a repost could not be told from
      // the first post and the reply would be repeated.
      return respond(answer(503, failed("the message cannot be stored: " + first.status().message())));
    }
    if (!*first) {
      logging::info(what + "; the owner was told already");
      // The same answer as the first time, so the bridge cannot tell a repeat from the original.
      return respond(answer(200, ignored(reason)));
    }
  }
  logging::info(what + "; the owner is told why");
  tell_owner(context, posted.sender, reply.text, reply.values);
  respond(answer(200, ignored(reason)));
}

// Shared by the two ways a document proves not to be a PDF, its declared type and its first bytes;
// only the logged `what` differs.
void unsupported_document(const RouteContext& context, const PostedMedium& posted, const std::string& what,
                          const Respond& respond) {
  reply_once(context, posted, what, {prompts::UNSUPPORTED_DOCUMENT_MESSAGE, {{"document", prompts::document_name(posted.file_name)}}},
             "Unsupported document type", respond);
}

// " (7.2 MiB)" for a size over `limit`, else "" (a size within it says nothing).
std::string size_over(const PostedMedium& posted, std::size_t limit) {
  // A size equal to the limit counts as within it. An unknown size gives "" too, so the sentence
  // it fills reads on without a figure.
  return posted.size && *posted.size > limit ? prompts::left_out_size(posted.size) : "";
}

std::string mebibytes(std::size_t limit) { return fmt::format("{} MiB", limit >> 20); }

// Why the owner's picture or document did not come, in their words.
Reply left_out_reply(const PostedMedium& posted, bool picture) {
  if (picture) {
    const std::string named = prompts::picture_name(posted.caption);
    // Fills the reason's own placeholders first, then hands the finished text over as the value of
    // "reason" in the outer message.
    const auto because = [&](const std::string& reason, const std::vector<std::pair<std::string, std::string>>& values) {
      return Reply{prompts::PICTURE_LEFT_OUT_MESSAGE,
                   {{"picture", named}, {"reason", prompts::fill_placeholders(reason, values)}}};
    };
    if (posted.left_out == LEFT_OUT_TOO_LARGE) {
      return because(prompts::PICTURE_TOO_LARGE_REASON, {{"size", size_over(posted, MAX_IMAGE_BODY_BYTES)},
                                                         {"limit", mebibytes(MAX_IMAGE_BODY_BYTES)}});
    }
    if (posted.left_out == LEFT_OUT_UNSUPPORTED_TYPE) {
      // With a name for the type the owner is told which type it was; without one the message says
      // only that the picture is unsupported.
      if (const auto type = prompts::picture_type_name(posted.content_type)) {
        return because(prompts::PICTURE_OF_TYPE_REASON, {{"type", *type}});
      }
      return {prompts::UNSUPPORTED_PICTURE_MESSAGE, {{"picture", named}}};
    }
    return because(prompts::NOT_CARRIED_REASON, {});
  }
  const std::string named = prompts::document_name(posted.file_name);
  // Kelvo reads PDFs alone, whatever their size: another type is told so.
  if (posted.left_out == LEFT_OUT_UNSUPPORTED_TYPE || (posted.left_out == LEFT_OUT_TOO_LARGE && posted.content_type != PDF_TYPE)) {
    return {prompts::UNSUPPORTED_DOCUMENT_MESSAGE, {{"document", named}}};
  }
  // A too-large document that gets here is a PDF, since other types returned above, so the reason
  // can speak of the PDF limit.
  const std::string reason =
      posted.left_out == LEFT_OUT_TOO_LARGE
          ? prompts::fill_placeholders(prompts::PDF_TOO_LARGE_REASON, {{"size", size_over(posted, MAX_DOCUMENT_BODY_BYTES)},
                                                                       {"limit", mebibytes(MAX_DOCUMENT_BODY_BYTES)}})
          : prompts::NOT_CARRIED_REASON;
  return {prompts::DOCUMENT_LEFT_OUT_MESSAGE, {{"document", named}, {"reason", reason}}};
}

// A picture or a document the bridge left out (X-Left-Out): the owner is
// told why, once by its bridge id, and nothing is read or run.
void answer_left_out(const RouteContext& context, const PostedMedium& posted, bool picture, const Respond& respond) {
  const char* const reason = picture ? "Picture left out by the bridge" : "Document left out by the bridge";
  // The bridge's word and the content type are quoted because they arrive with the post; the size
  // appears only when the bridge gave one.
  const std::string what = fmt::format("The bridge left out the {} from {} ({}{}, {})", picture ? "picture" : "document",
                                       from(posted), logging::quoted(posted.left_out, logging::QUOTED_SENDER),
                                       posted.size ? fmt::format(", {} bytes", *posted.size) : "",
                                       logging::quoted(posted.content_type, logging::QUOTED_SENDER));
  reply_once(context, posted, what, left_out_reply(posted, picture), reason, respond);
}

}  // namespace

// Checks the sender, reads the body, prepares the picture, has the model describe it and hands the
// description on as a text message. Each early return answers through `respond` first, so the
// bridge is not left waiting.
void answer_image_message(const RouteContext& context, const PostedMedium& posted,
                          const std::function<std::optional<std::string>()>& read_picture, Respond respond) {
  // Comes before everything else, so a refused sender causes no body to be read, no model call and
  // no reply to the owner.
  if (auto refused = check_media_sender(context, posted.sender)) return respond(*refused);
  try {
    // Must precede read_picture(): a picture left out comes without its bytes and would otherwise
    // be taken for an empty body.
    if (!posted.left_out.empty()) return answer_left_out(context, posted, true, respond);
    std::optional<std::string> bytes = read_picture();
    // No value and an empty value differ: the first means the body could not be read, and the
    // answer is given the size limit; the second is a body that arrived with nothing in it.
    if (!bytes) return respond(unread_body(MAX_IMAGE_BODY_BYTES));
    if (bytes->empty()) return respond(answer(200, ignored("Empty image body")));
    // Its type is the one its bytes say: the header's is only logged.
    auto ready = media::picture_for_model(context.media_reader, std::move(*bytes), context.gateway.largest_picture_bytes());
    if (const auto* failure = std::get_if<media::MediaFailure>(&ready)) {
      // The only reading failure answered through reply_once, as the same bytes will have the same
      // type on a repost. The others go to not_described with their reason.
      if (failure->problem == media::MediaProblem::WrongType) {
        return reply_once(context, posted,
                          fmt::format("The picture from {} (sent as {}) is not a JPEG, PNG or WebP; it is not read",
                                      from(posted), logging::quoted(posted.content_type, logging::QUOTED_SENDER)),
                          {prompts::UNSUPPORTED_PICTURE_MESSAGE, {{"picture", prompts::picture_name(posted.caption)}}},
                          "Unsupported image type", respond);
      }
      logging::warning(fmt::format("The picture from {} cannot be read: {}", from(posted), read_failure(*failure)));
      return not_described(context, posted, reason_for(failure->problem), respond);
    }
    // Refers into `ready`, which therefore has to live until the description is done.
    const media::ModelPicture& picture = std::get<media::ModelPicture>(ready);
    logging::info(fmt::format("Describing picture from {} using Groq vision ({}, {}x{}{})...", from(posted), picture.type,
                              picture.width, picture.height, picture.shrunk ? ", shrunk to fit" : ""));
    // Sends the type found while preparing the picture, not the one in the header, so type and
    // bytes agree even if the picture was sent under a wrong type.
    const Result<std::string> description = context.gateway.describe_image(picture.bytes, picture.type);
    // Tested before the general failure, since Cancelled is not ok either: the owner would be told
    // that the picture failed although a repost can still succeed.
    if (description.code() == Code::Cancelled) {
      // The service is stopping: the bridge keeps the picture and posts it again.
      logging::warning("The description was cut short by the stop; the picture is refused (busy)");
      return respond(busy());
    }
    if (!description.ok()) {
      logging::warning("Picture description failed: " + description.status().message());
      // Missing keys get a reason of their own, as that is something the owner can put right;
      // other failures are reported as vision being unavailable.
      return not_described(context, posted,
                           description.code() == Code::NoKeys ? prompts::VISION_NO_KEYS_REASON
                                                              : prompts::VISION_UNAVAILABLE_REASON,
                           respond);
    }
    // Masked before it is cut, so masking sees the whole text and not a piece ending at the 40th
    // code point.
    logging::info("Successfully described: '" +
                  text::first_code_points(logging::masked(*description), LOGGED_DESCRIPTION_CODE_POINTS) + "...'");
    logging::success("Verified Boss picture. Handing off to AI...");
    // Cut by code points, so the limit cannot split a UTF-8 character before the text goes into
    // the frame.
    const std::string described = text::first_code_points(*description, MAX_DESCRIPTION_CODE_POINTS);
    // From here the picture is treated as a message whose text is the framed description and
    // caption. The bridge id goes along with it, and `respond` is passed on because hand_off gives
    // the answer.
    hand_off(context, {posted.sender, prompts::picture_frame(described, posted.caption), posted.bridge_id, std::nullopt},
             std::move(respond));
  } catch (const std::exception& e) {
    logging::error(std::string("Error processing Go bridge image webhook: ") + e.what());
    respond(answer(200, failed(e.what())));
  }
}

// Follows the path of a picture, but the text comes from the PDF itself, so no model is called
// before the hand-off.
void answer_document_message(const RouteContext& context, const PostedMedium& posted,
                             const std::function<std::optional<std::string>()>& read_document, Respond respond) {
  if (auto refused = check_media_sender(context, posted.sender)) return respond(*refused);
  try {
    // Precedes the type check, so that a document left out for its size gets the reason that fits
    // it.
    if (!posted.left_out.empty()) return answer_left_out(context, posted, false, respond);
    // By its type alone: the bridges send a document of another type without its bytes.
    if (posted.content_type != PDF_TYPE) {
      // Returns before read_document(), so the body of another type is never read here.
      return unsupported_document(context, posted,
                                  fmt::format("The document from {} is of type {}, which is not read", from(posted),
                                              logging::quoted(posted.content_type, logging::QUOTED_SENDER)),
                                  respond);
    }
    const std::optional<std::string> bytes = read_document();
    if (!bytes) return respond(unread_body(MAX_DOCUMENT_BODY_BYTES));
    if (bytes->empty()) return respond(answer(200, ignored("Empty document body")));
    // The declared type is not enough: the marker must stand at the very first byte, or the reader
    // is not started. A web page sent as application/pdf ends here.
    if (!bytes->starts_with("%PDF-")) {
      return unsupported_document(
          context, posted,
          fmt::format("The document from {} is sent as a PDF but its bytes are not one; it is not read", from(posted)),
          respond);
    }
    logging::info(fmt::format("Reading PDF '{}...' from {} ({} bytes)...",
                              text::first_code_points(logging::masked(posted.file_name), LOGGED_FILE_NAME_CODE_POINTS),
                              from(posted), bytes->size()));
    const auto read = media::read_pdf_text(context.media_reader, *bytes);
    if (const auto* failure = std::get_if<media::MediaFailure>(&read)) {
      logging::warning(fmt::format("The PDF from {} cannot be read: {}", from(posted), read_failure(*failure)));
      // Told without taking the bridge id, so the same PDF posted again is read again and may
      // bring the message again.
      tell_owner(context, posted.sender, prompts::DOCUMENT_NOT_READ_MESSAGE,
                 {{"document", prompts::document_name(posted.file_name)}, {"reason", reason_for(failure->problem)}});
      return respond(answer(200, ignored("Document not read")));
    }
    // Refers into `read`, which has to stay alive until the frame below is built.
    const media::PdfText& pdf = std::get<media::PdfText>(read);
    // Logs counts and not the text: pages read against pages in all, and whether the text was cut.
    logging::info(fmt::format("Successfully read: {} of {} pages, {} characters{}", pdf.pages_read, pdf.pages,
                              text::code_point_count(pdf.text), pdf.text_cut ? " (cut)" : ""));
    logging::success("Verified Boss document. Handing off to AI...");
    // The frame carries both page counts and the cut note, so the assistant can know when it has
    // only part of the document.
    hand_off(context,
             {posted.sender,
              prompts::document_frame(posted.file_name, pdf.pages_read, pdf.pages, media::pdf_cut_note(pdf), pdf.text,
                                      posted.caption),
              posted.bridge_id, std::nullopt},
             std::move(respond));
  } catch (const std::exception& e) {
    logging::error(std::string("Error processing Go bridge document webhook: ") + e.what());
    respond(answer(200, failed(e.what())));
  }
}

}  // namespace kelvo::routes
