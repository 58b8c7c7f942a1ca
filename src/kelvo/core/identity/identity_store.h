#pragma once
// The owner's identity profile: a map from key to any JSON value, kept in
// kelvo.db in the order in which the keys were first added, across restarts.
// Four core keys (bot_name, owner, tone, response_type) are always there:
// they are seeded on first start and can be changed but never removed.
// Every operation is one transaction; a failed write changes nothing.
// Thread-safe (the database serialises access). Failures of the database
// throw storage::DatabaseError.
#include <array>
#include <string>
#include <string_view>

#include "kelvo/core/storage/database.h"
#include "kelvo/core/text/json.h"

namespace kelvo::core::identity {

inline constexpr std::array<std::string_view, 4> CORE_KEYS = {"bot_name", "owner", "tone", "response_type"};

bool is_core_key(std::string_view key);

// {"bot_name": "Kelvo", "owner": "Boss", "tone": "Professional", "response_type": "Concise"}
Json default_identity();

class IdentityStore {
 public:
  // When the database holds no profile yet (first start), stores
  // default_identity() updated with `initial` (as update_identity would), so
  // onboarding can seed its answers and core keys it leaves out keep their
  // defaults. An existing profile is not touched. `initial` must be an object
  // (std::invalid_argument otherwise). The database must outlive the store.
  explicit IdentityStore(storage::Database& database, const Json& initial = Json::object());

  // The profile as a JSON object, keys in their stored order.
  Json get_identity() const;

  // Each key of `updates` (an object, std::invalid_argument otherwise) that
  // exists gets the new value in its place; new keys are appended in the
  // order given.
  void update_identity(const Json& updates);

  // Removes the keys named by `keys` (a list; any other value counts as a
  // list of that one value; a non-text element names the key of its text
  // form). Returns the keys actually removed as a list, in request order,
  // each once. Core keys and keys that are not there are left out.
  Json remove_identity_keys(const Json& keys);

 private:
  storage::Database& database_;
};

}  // namespace kelvo::core::identity
