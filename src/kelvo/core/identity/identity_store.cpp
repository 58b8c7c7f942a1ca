#include "kelvo/core/identity/identity_store.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>

#include "kelvo/core/text/json_reader.h"
#include "kelvo/core/text/text_form.h"

namespace kelvo::core::identity {
namespace {

// Stored form of a value: compact JSON that always reads back (text that is
// not UTF-8 becomes U+FFFD, a non-finite number null).
std::string stored(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

void upsert(SQLite::Database& db, const Json& updates) {
  // An update keeps the row, and so the key's position.
  SQLite::Statement insert(db,
                           "INSERT INTO identity (key, value) VALUES (?, ?) "
                           "ON CONFLICT (key) DO UPDATE SET value = excluded.value");
  for (const auto& [key, value] : updates.items()) {
    insert.bind(1, key);
    insert.bind(2, stored(value));
    insert.exec();
    insert.reset();
  }
}

void require_object(const Json& value, const char* what) {
  if (!value.is_object()) throw std::invalid_argument(std::string(what) + " must be a JSON object, got " + value.type_name());
}

}  // namespace

bool is_core_key(std::string_view key) { return std::find(CORE_KEYS.begin(), CORE_KEYS.end(), key) != CORE_KEYS.end(); }

Json default_identity() {
  return Json{{"bot_name", "Kelvo"}, {"owner", "Boss"}, {"tone", "Professional"}, {"response_type", "Concise"}};
}

IdentityStore::IdentityStore(storage::Database& database, const Json& initial) : database_(database) {
  require_object(initial, "the initial identity");
  Json profile = default_identity();
  for (const auto& [key, value] : initial.items()) profile[key] = value;
  database_.write([&](SQLite::Database& db) {
    if (db.execAndGet("SELECT count(*) FROM identity").getInt() == 0) upsert(db, profile);
  });
}

Json IdentityStore::get_identity() const {
  return database_.read([&](SQLite::Database& db) {
    Json profile = Json::object();
    SQLite::Statement select(db, "SELECT key, value FROM identity ORDER BY position");
    while (select.executeStep()) {
      const std::string key = select.getColumn(0).getString();
      std::optional<Json> value = text::try_read_json(select.getColumn(1).getString());
      if (!value) {
        throw storage::DatabaseError(Code::Corrupt, database_.file().string() + ": identity key '" + key + "' holds invalid JSON");
      }
      profile[key] = std::move(*value);
    }
    return profile;
  });
}

void IdentityStore::update_identity(const Json& updates) {
  require_object(updates, "identity updates");
  database_.write([&](SQLite::Database& db) { upsert(db, updates); });
}

Json IdentityStore::remove_identity_keys(const Json& keys) {
  const Json requested = keys.is_array() ? keys : Json::array({keys});
  return database_.write([&](SQLite::Database& db) {
    Json removed = Json::array();
    std::set<std::string> seen;
    SQLite::Statement remove(db, "DELETE FROM identity WHERE key = ?");
    for (const Json& element : requested) {
      const std::string key = text::to_text(element);
      if (is_core_key(key) || !seen.insert(key).second) continue;
      remove.bind(1, key);
      if (remove.exec() > 0) removed.push_back(key);
      remove.reset();
    }
    return removed;
  });
}

}  // namespace kelvo::core::identity
