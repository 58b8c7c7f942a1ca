/*
 * Holds the SQL that builds and evolves the service's SQLite tables, one numbered step per array
 * entry, and hands the list out as a read-only view. Steps lean on earlier ones: 3 adds columns to
 * the `jobs` table of 2, 4 rebuilds the `owner_notices` of 3, and 6 extends the `inbox` of 3. They
 * therefore run in ascending order, each once; a plain CREATE TABLE fails when its table already
 * exists. Columns added to a filled table are nullable or, like `attempts`, have a default,
 * because SQLite rejects a NOT NULL column added without one. The rebuild in 4 copies rows with
 * their ids before dropping the old table.
 */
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
    {2, R"sql(
      -- The schedule registry. Ids are never reused, so an old id the model
      -- remembers can never name a newer task. Timing values are kept as
      -- given (texts, JSON maps) with the zone they were given in, and
      -- re-read with it; `anchor_us` is when the timing was set (an interval
      -- without a start counts from it). Times are microseconds since the
      -- epoch; `next_run_us` is NULL for a task that cannot run.
      -- `timing_revision` grows with every change of the timing, so the
      -- scheduler never overwrites a change made while it fired the task.
      CREATE TABLE jobs (
        id            INTEGER PRIMARY KEY AUTOINCREMENT,
        title         TEXT NOT NULL,
        mode          TEXT NOT NULL,
        fixed_content TEXT NOT NULL,
        trigger_type  TEXT NOT NULL,
        trigger_args  TEXT NOT NULL,
        fetch_module  TEXT,
        fetch_args    TEXT,
        start_date    TEXT,
        end_date      TEXT,
        time_zone     TEXT NOT NULL,
        anchor_us     INTEGER NOT NULL,
        next_run_us   INTEGER,
        timing_revision INTEGER NOT NULL DEFAULT 0
      ) STRICT;
      -- The scheduler's one question: which task is due first.
      CREATE INDEX jobs_by_next_run ON jobs (next_run_us) WHERE next_run_us IS NOT NULL;
    )sql"},
    {3, R"sql(
      -- The owner's messages between the webhook's "received" and the end of
      -- their run, in arrival order (`id`). `running` is set, and committed,
      -- when a run begins; a row still running at the next start is a run
      -- that was cut short.
      CREATE TABLE inbox (
        id          INTEGER PRIMARY KEY,
        sender      TEXT NOT NULL,
        message     TEXT NOT NULL,
        received_us INTEGER NOT NULL,
        running     INTEGER NOT NULL DEFAULT 0 CHECK (running IN (0, 1))
      ) STRICT;
      -- The bridges' own message ids of recent messages, so a message the
      -- bridge posts again (it retries until it has an answer) is taken once.
      CREATE TABLE inbox_seen (
        bridge_id TEXT PRIMARY KEY,
        seen_us   INTEGER NOT NULL
      ) STRICT, WITHOUT ROWID;
      CREATE INDEX inbox_seen_by_age ON inbox_seen (seen_us);

      -- A reminder whose delivery failed is tried again (`attempts` so far,
      -- next at `retry_us`) until an hour past its time. `sending_us` marks
      -- the run whose text is on its way to the bridge, so a crash there is
      -- never followed by a second send.
      ALTER TABLE jobs ADD COLUMN attempts INTEGER NOT NULL DEFAULT 0;
      ALTER TABLE jobs ADD COLUMN retry_us INTEGER;
      ALTER TABLE jobs ADD COLUMN sending_us INTEGER;
      -- What the owner is to be told once a message gets through to them:
      -- reminders given up on, runs cut short by a crash.
      CREATE TABLE owner_notices (
        id         INTEGER PRIMARY KEY,
        kind       TEXT NOT NULL CHECK (kind IN ('missed', 'interrupted')),
        text       TEXT NOT NULL,
        created_us INTEGER NOT NULL
      ) STRICT;
    )sql"},
    {4, R"sql(
      -- Messages for the owner that the bridge did not take, waiting to be
      -- tried again, oldest first per recipient (the digits of its number).
      -- Ids are never reused: "kelvo-<id>" is the message's idempotency key
      -- at the bridge. `attempts` made so far, the next one due at
      -- `retry_us`; `sending_us` is set, and committed, before a message goes
      -- to the bridge, so one found set at the next start may have gone and
      -- is never sent again.
      CREATE TABLE outbox (
        id         INTEGER PRIMARY KEY AUTOINCREMENT,
        recipient  TEXT NOT NULL,
        text       TEXT NOT NULL,
        created_us INTEGER NOT NULL,
        attempts   INTEGER NOT NULL DEFAULT 0,
        retry_us   INTEGER NOT NULL,
        sending_us INTEGER
      ) STRICT;
      CREATE INDEX outbox_by_recipient ON outbox (recipient, id);

      -- owner_notices gains the kind 'undelivered' (a message the outbox gave
      -- up on or could not keep); a CHECK cannot be altered, so the table is
      -- rebuilt with its rows.
      CREATE TABLE owner_notices_new (
        id         INTEGER PRIMARY KEY,
        kind       TEXT NOT NULL CHECK (kind IN ('missed', 'interrupted', 'undelivered')),
        text       TEXT NOT NULL,
        created_us INTEGER NOT NULL
      ) STRICT;
      INSERT INTO owner_notices_new (id, kind, text, created_us) SELECT id, kind, text, created_us FROM owner_notices;
      DROP TABLE owner_notices;
      ALTER TABLE owner_notices_new RENAME TO owner_notices;
    )sql"},
    {5, R"sql(
      -- The channel's health, for /internal/status, `kelvo bridge status` and
      -- `kelvo doctor`: when an owner's message was last taken into the
      -- inbox and when the bridge last took a message of ours (NULL: not
      -- since this table was made), in microseconds since the epoch. One row.
      CREATE TABLE health (
        id               INTEGER PRIMARY KEY CHECK (id = 1),
        last_message_us  INTEGER,
        last_delivery_us INTEGER
      ) STRICT;
      INSERT INTO health (id) VALUES (1);
      -- How many of each event happened in each minute (minutes since the
      -- epoch) of the last 24 hours: sends the bridge did not take, messages
      -- given up or not kept, reminder runs given up or skipped as too late.
      -- Older minutes are removed as new ones are written, so the table
      -- holds a few thousand rows at most.
      CREATE TABLE health_events (
        kind   TEXT NOT NULL CHECK (kind IN ('failed_delivery', 'undelivered', 'missed_reminder')),
        minute INTEGER NOT NULL,
        count  INTEGER NOT NULL CHECK (count > 0),
        PRIMARY KEY (kind, minute)
      ) STRICT, WITHOUT ROWID;
    )sql"},
    {6, R"sql(
      -- The bridge's own id of a waiting message, so that an edit of it
      -- replaces its text while its run has not begun. NULL for a message
      -- the bridge gave no id, and for those stored before.
      ALTER TABLE inbox ADD COLUMN bridge_id TEXT;
      CREATE INDEX inbox_by_bridge_id ON inbox (bridge_id) WHERE bridge_id IS NOT NULL;
    )sql"},
};

}  // namespace

// The span covers a constexpr array with static storage, so it and the `sql` views in it stay
// valid for the whole program and nothing is copied. Its length follows from the array, so a new
// entry is visible to callers without any other change here. The version numbers are written by
// hand and have to match the position: the list ends at 6, so the next entry is 7. The notes
// inside the raw strings are SQL comments and reach SQLite with the statements, so they must stay
// valid SQL as well.
std::span<const Migration> schema_migrations() { return MIGRATIONS; }

}  // namespace kelvo::core::storage
