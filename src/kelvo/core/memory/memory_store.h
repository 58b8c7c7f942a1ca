#pragma once
// The conversation memory: every message stored per sender number in
// kelvo.db, in the order added. Reading returns only the newest messages of
// one number, through an index, so its cost does not grow with the number of
// messages stored. Thread-safe (the database serialises access). Failures of
// the database throw storage::DatabaseError.
#include <string>
#include <vector>

#include "kelvo/core/storage/database.h"
#include "kelvo/schema/chat_message.h"

namespace kelvo::core::memory {

class MemoryStore {
 public:
  // `history_limit` (HISTORY_LIMIT, at least 1, std::invalid_argument
  // otherwise) is how many messages get_history returns at most. The
  // database must outlive the store.
  MemoryStore(storage::Database& database, int history_limit);

  // Appends one message to the conversation of `number`, durably, in one
  // transaction. `role` is "user", "assistant" or "system"
  // (std::invalid_argument otherwise).
  void add_message(const std::string& number, const std::string& role, const std::string& content);

  // The last history_limit messages of `number`, oldest first, ready to follow
  // a system message in a request to the model; empty for a number never seen.
  std::vector<schema::ChatMessage> get_history(const std::string& number) const;

 private:
  storage::Database& database_;
  int history_limit_;
};

}  // namespace kelvo::core::memory
