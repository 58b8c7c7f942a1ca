/*
 * Appends chat messages to a table and reads back the newest ones of a number. Each call does its
 * SQL inside a callback on the handle that the database passes in, and values are bound, so quotes
 * in a message cannot change the statement.
 */
#include "kelvo/core/memory/memory_store.h"

#include <algorithm>
#include <stdexcept>

namespace kelvo::core::memory {

MemoryStore::MemoryStore(storage::Database& database, int history_limit)
    : database_(database), history_limit_(history_limit) {
  // SQLite takes a negative LIMIT as no limit, and zero would give an empty history.
  if (history_limit < 1) throw std::invalid_argument("the history limit must be at least 1");
}

void MemoryStore::add_message(const std::string& number, const std::string& role, const std::string& content) {
  // A message of another role would be refused by the model provider on every later run.
  if (role != "user" && role != "assistant" && role != "system") {
    throw std::invalid_argument("a message role must be user, assistant or system, got '" + role + "'");
  }
  database_.write([&](SQLite::Database& db) {
    SQLite::Statement insert(db, "INSERT INTO messages (number, role, content) VALUES (?, ?, ?)");
    insert.bind(1, number);
    insert.bind(2, role);
    insert.bind(3, content);
    insert.exec();
  });
}

std::vector<schema::ChatMessage> MemoryStore::get_history(const std::string& number) const {
  return database_.read([&](SQLite::Database& db) {
    // Newest first through the (number, id) index, then turned round.
    SQLite::Statement select(db, "SELECT role, content FROM messages WHERE number = ? ORDER BY id DESC LIMIT ?");
    select.bind(1, number);
    select.bind(2, history_limit_);
    std::vector<schema::ChatMessage> history;
    while (select.executeStep()) {
      history.push_back({select.getColumn(0).getString(), select.getColumn(1).getString()});
    }
    // With a limit of 2 and ids 1, 2 and 3, the query yields 3, 2 and this makes it 2, 3. Sorting
    // ascending in the query would pick 1, 2 instead.
    std::reverse(history.begin(), history.end());
    return history;
  });
}

}  // namespace kelvo::core::memory
