/*
 * Screens incoming messages under one lock and turns those that pass into spool entries. For each
 * message of a post, take calls take_one, which checks the sender, then repetition, then records
 * the chat window, and only afterwards spools what entry_for builds. The spool write comes before
 * the id is marked as seen, so a message whose write failed is still unknown when it is delivered
 * again. Failures travel back as a Status, and the delivery is woken once, after the whole post.
 */
#include "kelvo/bridge/cloud/intake.h"

#include <fmt/format.h>

#include "kelvo/core/logging/log.h"
#include "kelvo/routes/endpoints.h"

namespace kelvo::bridge::cloud {

namespace logging = core::logging;

Intake::Intake(Spool& spool, SeenMessages& seen, ChatWindows& windows, Owner& owner, RecentTexts& texts,
               std::function<void()> wake)
    : spool_(spool), seen_(seen), windows_(windows), owner_(owner), texts_(texts), wake_(std::move(wake)) {}

// Text and audio return early; pictures and documents go on to the shared tail, which fills in
// type, caption and, when bytes are to be fetched, the medium's id and digest.
SpoolEntry Intake::entry_for(const IncomingMessage& message) const {
  SpoolEntry entry{.id = message.id, .sender = owner_.digits()};
  switch (message.kind) {
    case MessageKind::Text:
      entry.kind = "text";
      entry.message = message.text;
      if (!message.quoted_id.empty()) {
        const auto quoted = texts_.text_of(message.quoted_id);
        if (!quoted) {
          logging::debug(fmt::format("Message {} replies to message {}, whose text this bridge does not know", message.id,
                                     message.quoted_id));
        }
        // An unknown quote becomes "", which KelvoClient::post_text leaves out of its body, so the
        // reply itself is still forwarded.
        entry.quoted = quoted.value_or("");
      }
      return entry;
    case MessageKind::Audio:
      entry.kind = "audio";
      entry.mimetype = message.mime_type;
      entry.media_id = message.media_id;
      return entry;
    case MessageKind::Image:
      entry.kind = "image";
      // Of another type: Kelvo is told so, without the bytes (never fetched).
      if (!is_picture_type(message.mime_type)) entry.left_out = routes::LEFT_OUT_UNSUPPORTED_TYPE;
      break;
    case MessageKind::Document:
      entry.kind = "document";
      entry.file_name = message.file_name;
      // Kelvo answers any other type by its type alone: its bytes are never fetched.
      entry.has_media = message.mime_type == PDF_TYPE;
      break;
    case MessageKind::Other:
      break;
  }
  // A missing type is replaced only here, after the checks above compared the type as it was
  // received.
  entry.mimetype = message.mime_type.empty() ? "application/octet-stream" : message.mime_type;
  entry.caption = message.caption;
  if (entry.carries_media()) {
    entry.media_id = message.media_id;
    entry.sha256 = message.sha256;
  }
  return entry;
}

// One failure does not stop the rest: if the second of three messages fails, the first and third
// are spooled, the delivery is woken and the second's status is returned. When the post comes
// again, those two are recognised as repeats.
Status Intake::take(const WebhookEvents& events) {
  for (const auto& note : events.notes) logging::log(note.level, note.message);
  const core::sync::Lock lock(mutex_);
  Status first_failure;
  bool taken = false;
  for (const auto& message : events.messages) {
    const Result<bool> spooled = take_one(message);
    if (spooled.ok()) {
      taken = taken || *spooled;
    } else if (first_failure.ok()) {
      first_failure = spooled.status();
    }
  }
  // Runs with mutex_ still held, so a callback that blocks would hold up the next post.
  if (taken) wake_();
  return first_failure;
}

Result<bool> Intake::take_one(const IncomingMessage& message) {
  if (!owner_.is_owner(message.sender)) {
    owner_.stranger_left_out(message.sender);
    return false;
  }
  // Both are asked because the id may be missing from seen_ when adding it failed after the spool
  // write below.
  if (seen_.contains(message.id) || spool_.has(message.id)) {
    logging::debug(fmt::format("Message {} was delivered again by WhatsApp; taken once already", message.id));
    return false;
  }
  // Done for every kind, so a sticker opens the window too. A failure returns before anything is
  // spooled or remembered, so a redelivery goes through all the steps again.
  if (Status recorded = windows_.record_incoming(message.sender, message.id, message.timestamp); !recorded.ok()) {
    logging::error(fmt::format("Message {}: its chat's 24-hour window cannot be kept: {}", message.id, recorded.message()));
    return recorded;
  }
  if (Status kept = owner_.wrote_as(message.sender); !kept.ok()) {
    logging::warning(fmt::format("The owner now writes as {}, but that cannot be remembered for a restart: {}", message.sender,
                                 kept.message()));
  }
  if (message.kind == MessageKind::Other) {
    logging::info(fmt::format("Not forwarded to Kelvo: {} (message {} from {})", message.left_out, message.id, message.sender));
    // A dropped message has no spool entry to recognise it by, so here a failed add is returned,
    // while for a spooled message it is only a warning.
    if (Status remembered = seen_.add(message.id); !remembered.ok()) return remembered;
    return false;
  }
  const auto added = spool_.add(entry_for(message));
  if (!added.ok()) {
    logging::error(fmt::format("Message {} from {} cannot be kept for Kelvo: {}; WhatsApp will deliver it again",
                               message.id, message.sender, added.status().message()));
    return added.status();
  }
  if (Status remembered = seen_.add(message.id); !remembered.ok()) {
    // It is in the spool, whose ids count as seen at the next start too.
    logging::warning(fmt::format("Message {} taken, but its id cannot be remembered: {}", message.id, remembered.message()));
  }
  // Kept under the message's id, which is what entry_for looks up when a later reply quotes it.
  texts_.keep(message.id, message.kind == MessageKind::Text ? message.text : message.caption);
  logging::info(fmt::format("{} {} from {} taken for Kelvo{}", added->what(), message.id, message.sender,
                            added->left_out.empty() ? ""
                                                    : " without its bytes (left out: " + added->left_out +
                                                          "), so that Kelvo tells the owner why"));
  return true;
}

}  // namespace kelvo::bridge::cloud
