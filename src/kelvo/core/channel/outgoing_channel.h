#pragma once
// The one way the assistant writes to the owner: every reply, report, notice
// and reminder, and the typing presence. The conversation engine, the action
// executor and the delivery of due tasks hand what they send to an
// OutgoingChannel, and the channel itself tells the owner, with the next
// message that gets through, what did not reach them. The service assembles
// it (the bridge client and the durable outbox, service/outbox.h), so the
// engine neither knows nor needs the bridge and runs over any channel.
//
// What the owner reads is made once, before anything is sent or stored: an
// OwnerText. Text the model wrote (Author::Model) is turned into WhatsApp's
// own formatting there (core/text/whatsapp_markup.h), and only there; the
// system's fixed texts and reports (Author::Kelvo) stand as written. A caller
// that keeps the text too (the memory) keeps owner_text.text(), so what the
// model later reads back is what the owner saw.
//
// What send_message promises:
//  - The text goes out exactly as the OwnerText holds it.
//  - Delivered: the bridge answered 200 now; or Queued: the bridge did not
//    take it (refused, reset, timed out, down) and it is durably stored, to be
//    sent later. Nothing else comes back but the two rare cases below.
//  - Order: messages to one number reach the bridge in the order they were
//    handed over; one handed over while earlier ones wait queues behind them.
//  - At most once after the bridge answered: a message the bridge took is
//    never sent again, a crash or a restart included.
//  - NotKept: it could be neither sent nor stored (the outbox is full, the
//    database fails); that is logged at ERROR and, where the database still
//    works, noted for the owner, who is told with the next message that gets
//    through. Cancelled: the service is stopping and the exchange was cut
//    short; the bridge may have taken it, so it is not sent again.
// set_typing is best effort: never queued, never retried, its failure only
// logged. Neither call throws; both may be called from several threads.
#include <string>

namespace kelvo::core::channel {

// Who wrote a text for the owner.
enum class Author {
  Kelvo,  // the fixed replies, the reports, the notices: sent as they stand
  Model,  // replies, summaries and reminders the language model wrote
};

// A text in the form the owner reads it. Never fails.
class OwnerText {
 public:
  OwnerText(const std::string& written, Author author);

  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// What became of a message handed to the channel.
enum class Handed { Delivered, Queued, NotKept, Cancelled };

class OutgoingChannel {
 public:
  virtual ~OutgoingChannel() = default;

  // `number`: the recipient in any notation (its digits make the chat).
  virtual Handed send_message(const std::string& number, const OwnerText& text) = 0;
  virtual void set_typing(const std::string& number, bool is_typing) = 0;
};

}  // namespace kelvo::core::channel
