#include "kelvo/service/owner_notices.h"

#include <fmt/format.h>

#include "kelvo/core/logging/log.h"
#include "kelvo/core/text/unicode.h"

namespace kelvo::service {
namespace {

namespace logging = core::logging;

constexpr std::size_t QUOTED_MESSAGE = 40;  // code points of a cut-short message in its notice

struct Noted {
  std::int64_t last_id = 0;
  std::vector<std::string> missed;
  std::vector<std::string> interrupted;
};

}  // namespace

OwnerNotices::OwnerNotices(core::storage::Database& database, const whatsapp::BridgeClient& bridge,
                           std::string owner_number, const core::time::Clock& clock)
    : database_(database), bridge_(bridge), owner_number_(std::move(owner_number)), clock_(clock) {}

void OwnerNotices::add_missed(const std::string& title, const std::string& due) {
  add("missed", fmt::format("{} (due {})", title, due));
}

void OwnerNotices::add_interrupted(const std::string& message) {
  add("interrupted", fmt::format("I was stopped while working on your message \"{}\"; please send it again if you "
                                 "still need it.",
                                 core::text::excerpt(message, QUOTED_MESSAGE)));
}

void OwnerNotices::add(const char* kind, const std::string& text) {
  database_.write([&](SQLite::Database& db) {
    SQLite::Statement insert(db, "INSERT INTO owner_notices (kind, text, created_us) VALUES (?, ?, ?)");
    insert.bind(1, kind);
    insert.bind(2, text);
    insert.bind(3, static_cast<std::int64_t>(clock_.now().time_since_epoch().count()));
    insert.exec();
  });
}

void OwnerNotices::flush() {
  core::sync::Lock lock(mutex_);
  try {
    const Noted noted = database_.read([](SQLite::Database& db) {
      Noted found;
      SQLite::Statement select(db, "SELECT id, kind, text FROM owner_notices ORDER BY id");
      while (select.executeStep()) {
        found.last_id = select.getColumn(0).getInt64();
        (select.getColumn(1).getString() == "missed" ? found.missed : found.interrupted)
            .push_back(select.getColumn(2).getString());
      }
      return found;
    });
    if (noted.last_id == 0) return;
    std::vector<std::string> lines;
    if (!noted.missed.empty()) {
      lines.push_back(fmt::format("While I could not reach you I missed: {}.", fmt::join(noted.missed, ", ")));
    }
    lines.insert(lines.end(), noted.interrupted.begin(), noted.interrupted.end());
    if (!bridge_.send_message(owner_number_, fmt::format("{}", fmt::join(lines, "\n")))) return;  // kept for later
    database_.write([&](SQLite::Database& db) {
      SQLite::Statement forget(db, "DELETE FROM owner_notices WHERE id <= ?");
      forget.bind(1, noted.last_id);
      forget.exec();
    });
  } catch (const std::exception& e) {
    logging::error(std::string("The notices for the owner cannot be read or cleared: ") + e.what());
  }
}

}  // namespace kelvo::service
