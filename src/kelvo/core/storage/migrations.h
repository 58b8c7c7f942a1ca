#pragma once
// The schema of kelvo.db as an ordered list of migrations. Migration N takes a
// database from schema version N-1 to N (PRAGMA user_version); version 0 is
// the empty file. A released migration is never edited: a change to the
// schema (the schedule registry's tables, a new column) is a new entry at the
// end of the list.
#include <span>
#include <string_view>

namespace kelvo::core::storage {

struct Migration {
  int version;           // its position in the list, counted from 1
  std::string_view sql;  // one or more statements, run inside the opening transaction
};

// Every migration of the service, oldest first.
std::span<const Migration> schema_migrations();

}  // namespace kelvo::core::storage
