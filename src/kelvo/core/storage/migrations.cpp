#include "kelvo/core/storage/migrations.h"

namespace kelvo::core::storage {
namespace {

// Append only; see migrations.h.
constexpr Migration MIGRATIONS[] = {
    {1, R"sql(
      -- The identity profile. `position` keeps the order in which keys were
      -- first added; an update keeps a key's position. Values are JSON text.
      CREATE TABLE identity (
        position INTEGER PRIMARY KEY,
        key      TEXT NOT NULL UNIQUE,
        value    TEXT NOT NULL CHECK (json_valid(value))
      ) STRICT;

      -- The conversation memory: every stored message, in the order added.
      CREATE TABLE messages (
        id      INTEGER PRIMARY KEY,
        number  TEXT NOT NULL,
        role    TEXT NOT NULL CHECK (role IN ('system', 'user', 'assistant')),
        content TEXT NOT NULL
      ) STRICT;
      -- The last messages of one number without reading anyone else's.
      CREATE INDEX messages_by_number ON messages (number, id);
    )sql"},
};

}  // namespace

std::span<const Migration> schema_migrations() { return MIGRATIONS; }

}  // namespace kelvo::core::storage
