/*
 * Collects short texts for the owner as rows of one table and later sends them as a single
 * message. Each add method inserts one row tagged with its kind; flush() reads them in id order,
 * groups them by kind, builds the message, passes it to the caller's function and then deletes
 * what it read. The mutex covers flushes alone, so a row may be added while a message is on its
 * way.
 */
#include "kelvo/service/owner_notices.h"

#include <fmt/format.h>

#include "kelvo/core/logging/log.h"
#include "kelvo/core/prompts/messages.h"
#include "kelvo/core/text/unicode.h"

namespace kelvo::service {
namespace {

namespace logging = core::logging;

constexpr std::size_t QUOTED_MESSAGE = 40;  // code points of a message quoted in its notice

// Passes on the clock's own tick count without converting it, so created_us holds microseconds
// only while TimePoint counts in them.
std::int64_t micros(core::time::TimePoint time) { return time.time_since_epoch().count(); }

// One flush's reading of the table, split by kind. A last_id still at 0 tells flush() that no row
// was found.
struct Noted {
  std::int64_t last_id = 0;
  std::vector<std::string> missed;
  std::vector<std::string> undelivered;
  std::vector<std::string> interrupted;
};

// "Sam, these messages of mine did not reach you: "...", "..." and 3 more."
std::string undelivered_line(const std::string& owner, const std::vector<std::string>& excerpts) {
  std::vector<std::string> quoted;
  for (std::size_t i = 0; i < excerpts.size() && i < LISTED_UNDELIVERED; ++i)
    quoted.push_back("\"" + excerpts[i] + "\"");
  // With 13 excerpts, ten are quoted and this adds " and 3 more"; with ten or fewer it stays
  // empty.
  const std::string more =
      excerpts.size() > LISTED_UNDELIVERED ? fmt::format(" and {} more", excerpts.size() - LISTED_UNDELIVERED) : "";
  return fmt::format("{}, {} of mine did not reach you: {}{}.", owner,
                     excerpts.size() == 1 ? "this message" : "these messages", fmt::join(quoted, ", "), more);
}

}  // namespace

OwnerNotices::OwnerNotices(core::storage::Database& database, const core::identity::IdentityStore& identity,
                           std::string owner_number, const core::time::Clock& clock)
    : database_(database), identity_(identity), owner_number_(std::move(owner_number)), clock_(clock) {}

void OwnerNotices::add_missed(const std::string& title, const std::string& due) {
  add("missed", fmt::format("{} (due {})", title, due));
}

void OwnerNotices::add_interrupted(const std::string& message) {
  add("interrupted", fmt::format("I was stopped while working on your message \"{}\"; please send it again if you "
                                 "still need it.",
                                 core::text::excerpt(message, QUOTED_MESSAGE)));
}

bool OwnerNotices::add_undelivered(SQLite::Database& db, const std::string& message) const {
  SQLite::Statement noted(db, "SELECT count(*) FROM owner_notices WHERE kind = 'undelivered'");
  noted.executeStep();
  // Only rows of this kind count towards the limit: with 1000 of them stored the next is refused,
  // until a successful flush clears some.
  if (static_cast<std::size_t>(noted.getColumn(0).getInt64()) >= MAX_UNDELIVERED_NOTED) return false;
  SQLite::Statement insert(db, "INSERT INTO owner_notices (kind, text, created_us) VALUES ('undelivered', ?, ?)");
  insert.bind(1, core::text::excerpt(message, QUOTED_MESSAGE));
  insert.bind(2, micros(clock_.now()));
  insert.exec();
  return true;
}

void OwnerNotices::add(const char* kind, const std::string& text) {
  database_.write([&](SQLite::Database& db) {
    SQLite::Statement insert(db, "INSERT INTO owner_notices (kind, text, created_us) VALUES (?, ?, ?)");
    insert.bind(1, kind);
    insert.bind(2, text);
    insert.bind(3, micros(clock_.now()));
    insert.exec();
  });
}

void OwnerNotices::flush(const Deliver& deliver) {
  // Held while deliver() runs too, so deliver() must not call flush() on the same object.
  core::sync::Lock lock(mutex_);
  try {
    const Noted noted = database_.read([](SQLite::Database& db) {
      Noted found;
      SQLite::Statement select(db, "SELECT id, kind, text FROM owner_notices ORDER BY id");
      while (select.executeStep()) {
        // Rows come in ascending id, so the last one read leaves the highest id here.
        found.last_id = select.getColumn(0).getInt64();
        const std::string kind = select.getColumn(1).getString();
        (kind == "missed"        ? found.missed
         : kind == "undelivered" ? found.undelivered
                                 : found.interrupted)
            .push_back(select.getColumn(2).getString());
      }
      return found;
    });
    if (noted.last_id == 0) return;
    std::vector<std::string> lines;
    if (!noted.missed.empty()) {
      lines.push_back(fmt::format("While I could not reach you I missed: {}.", fmt::join(noted.missed, ", ")));
    }
    if (!noted.undelivered.empty()) {
      // The name is looked up at sending time, so a notice stored earlier still uses the current
      // one.
      lines.push_back(undelivered_line(core::prompts::owner_name(identity_.get_identity()), noted.undelivered));
    }
    lines.insert(lines.end(), noted.interrupted.begin(), noted.interrupted.end());
    if (!deliver(owner_number_, fmt::format("{}", fmt::join(lines, "\n")))) return;  // kept for later
    database_.write([&](SQLite::Database& db) {
      // Bounded by the highest id read: if rows 4, 5 and 7 were sent and row 8 arrived meanwhile,
      // 8 stays for the next flush.
      SQLite::Statement forget(db, "DELETE FROM owner_notices WHERE id <= ?");
      forget.bind(1, noted.last_id);
      forget.exec();
    });
  } catch (const std::exception& e) {
    // Reached as well when deliver() throws; the delete has not run then, so the rows remain for a
    // later flush.
    logging::error(std::string("The notices for the owner cannot be read or cleared: ") + e.what());
  }
}

}  // namespace kelvo::service
