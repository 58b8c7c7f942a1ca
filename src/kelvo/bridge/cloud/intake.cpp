#include "kelvo/bridge/cloud/intake.h"

#include <fmt/format.h>

#include "kelvo/core/logging/log.h"

namespace kelvo::bridge::cloud {

namespace logging = core::logging;

Intake::Intake(Spool& spool, SeenMessages& seen, ChatWindows& windows, Owner& owner, std::function<void()> wake)
    : spool_(spool), seen_(seen), windows_(windows), owner_(owner), wake_(std::move(wake)) {}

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
  if (taken) wake_();
  return first_failure;
}

Result<bool> Intake::take_one(const IncomingMessage& message) {
  if (!owner_.is_owner(message.sender)) {
    owner_.stranger_left_out(message.sender);
    return false;
  }
  if (seen_.contains(message.id) || spool_.has(message.id)) {
    logging::debug(fmt::format("Message {} was delivered again by WhatsApp; taken once already", message.id));
    return false;
  }
  if (Status recorded = windows_.record_incoming(message.sender, message.id, message.timestamp); !recorded.ok()) {
    logging::error(fmt::format("Message {}: its chat's 24-hour window cannot be kept: {}", message.id, recorded.message()));
    return recorded;
  }
  if (Status kept = owner_.wrote_as(message.sender); !kept.ok()) {
    logging::warning(fmt::format("The owner now writes as {}, but that cannot be remembered for a restart: {}", message.sender,
                                 kept.message()));
  }
  if (message.kind == MessageKind::Other) {
    logging::info(fmt::format("Not forwarded to Kelvo: a message of type {} (message {} from {})",
                              logging::quoted(message.type.empty() ? "unknown" : message.type, 40), message.id, message.sender));
    if (Status remembered = seen_.add(message.id); !remembered.ok()) return remembered;
    return false;
  }
  SpoolEntry entry;
  entry.id = message.id;
  entry.sender = owner_.digits();
  if (message.kind == MessageKind::Text) {
    entry.kind = "text";
    entry.message = message.text;
  } else {
    entry.kind = "audio";
    entry.media_id = message.media_id;
    entry.mimetype = message.mime_type;
  }
  const auto added = spool_.add(std::move(entry));
  if (!added.ok()) {
    logging::error(fmt::format("Message {} from {} cannot be kept for Kelvo: {}; WhatsApp will deliver it again",
                               message.id, message.sender, added.status().message()));
    return added.status();
  }
  if (Status remembered = seen_.add(message.id); !remembered.ok()) {
    // It is in the spool, whose ids count as seen at the next start too.
    logging::warning(fmt::format("Message {} taken, but its id cannot be remembered: {}", message.id, remembered.message()));
  }
  logging::info(fmt::format("{} {} from {} taken for Kelvo", message.kind == MessageKind::Audio ? "Voice note" : "Text message",
                            message.id, message.sender));
  return true;
}

}  // namespace kelvo::bridge::cloud
