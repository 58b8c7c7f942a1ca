#pragma once
// What becomes of the messages of a verified webhook post, before Meta gets
// its answer: a stranger's (a sender who is not the owner) is only counted
// (owner.h): never spooled, remembered or given a window, so nothing of it is
// fetched, forwarded or answered. The owner's opens (or keeps open) the
// 24-hour window of the id it came from, which becomes where replies go;
// one already taken (Meta delivers again) changes nothing more; a new text,
// voice note, picture or document is written to the spool with
// MASTER_NUMBER's digits as its sender and remembered as taken, then the
// delivery is woken (a medium's bytes are fetched there: only a PDF's of a
// document, another type goes without them; a picture other than JPEG, PNG
// or WebP goes without them too, marked left out for its type, so that
// Kelvo tells the owner); any other kind (a sticker, a video) is logged at
// INFO and dropped. A text that replies to another carries the quoted text when the
// bridge knows it (recent_texts.h), and a text or caption taken is kept there.
// The notes of the reading are logged here. Thread safe (one post at a
// time); never throws.
#include <functional>

#include "kelvo/bridge/cloud/chat_windows.h"
#include "kelvo/bridge/cloud/owner.h"
#include "kelvo/bridge/cloud/recent_texts.h"
#include "kelvo/bridge/cloud/seen_messages.h"
#include "kelvo/bridge/cloud/spool.h"
#include "kelvo/bridge/cloud/webhook_payload.h"
#include "kelvo/core/status/status.h"
#include "kelvo/core/sync/mutex.h"

namespace kelvo::bridge::cloud {

class Intake {
 public:
  // All must outlive this; `wake` tells the delivery that an entry waits.
  Intake(Spool& spool, SeenMessages& seen, ChatWindows& windows, Owner& owner, RecentTexts& texts,
         std::function<void()> wake);

  // Ok once every new message Kelvo is given is in the spool; otherwise why
  // one could not be (a full spool, a disk that refuses), for Meta to try
  // the post again later.
  Status take(const WebhookEvents& events);

 private:
  // True when it went into the spool.
  Result<bool> take_one(const IncomingMessage& message);
  SpoolEntry entry_for(const IncomingMessage& message) const;

  Spool& spool_;
  SeenMessages& seen_;
  ChatWindows& windows_;
  Owner& owner_;
  RecentTexts& texts_;
  const std::function<void()> wake_;
  core::sync::Mutex mutex_;  // one post's messages at a time: a repeat sees the first
};

}  // namespace kelvo::bridge::cloud
