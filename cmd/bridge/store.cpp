#include "cmd/bridge/store.hpp"

#include <array>

#include <fmt/format.h>

#include "lib/jsonwrite.hpp"

namespace tarnwick {

namespace {

// Each entry brings the schema from the version before it to its own (its index + 1); a file
// written by a later tarnwick, with a version past the last, is not touched.
constexpr std::array<std::string_view, 3> migrations = {
    R"sql(
CREATE TABLE monitors (
  monitor TEXT PRIMARY KEY NOT NULL,  -- the monitor's name, as Kuma sends it
  event TEXT NOT NULL,                -- what Kuma last said, less the name, in JSON
  received_at INTEGER NOT NULL,       -- when it came, ms since 1970
  ticket INTEGER NOT NULL,            -- the open ticket of the outage now, 0: none known
  ticket_status INTEGER NOT NULL,     -- its status when last seen, 0: not read
  wants_ticket INTEGER NOT NULL,      -- 1: a down waits for its ticket
  recovery_ticket INTEGER,            -- an up's ticket to note and solve; 0: to be found
  recovery_time TEXT,                 -- that up's heartbeat time
  note_tried INTEGER NOT NULL,        -- 1: a recovery note went out and may be in GLPI
  noted INTEGER NOT NULL,             -- 1: the recovery note is in GLPI
  attempts INTEGER NOT NULL,          -- failed attempts at the work pending
  pending_since INTEGER NOT NULL,     -- ms since 1970: GLPI not in line since
  first_failure INTEGER NOT NULL,
  next_attempt INTEGER NOT NULL,
  last_error TEXT NOT NULL
) WITHOUT ROWID;
CREATE TABLE probe (id INTEGER PRIMARY KEY, at INTEGER NOT NULL);
)sql",
    // When a write went out whose answer did not come (ms since 1970), NULL: none.
    "ALTER TABLE monitors ADD COLUMN write_sent_at INTEGER;",
    R"sql(
ALTER TABLE monitors ADD COLUMN outage_time TEXT;      -- the outage now: its first down's time
ALTER TABLE monitors ADD COLUMN outage_at INTEGER;     -- and when that came, NULL: not known
ALTER TABLE monitors ADD COLUMN recovery_event TEXT;   -- the up owed its recovery, in JSON
ALTER TABLE monitors ADD COLUMN recovery_outage_time TEXT;   -- the outage that up ended
ALTER TABLE monitors ADD COLUMN recovery_outage_at INTEGER;
ALTER TABLE monitors ADD COLUMN reopen_ticket INTEGER;  -- a ticket tarnwick solved, NULL: none
ALTER TABLE monitors ADD COLUMN reopen_until INTEGER;   -- a down may reopen it until then
ALTER TABLE monitors ADD COLUMN reopen_tried INTEGER;   -- 1: the reopening note went out
)sql",
};

std::int64_t millisOf(wallClock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

wallClock::time_point timeOf(std::int64_t millis) {
  return wallClock::time_point(
      std::chrono::duration_cast<wallClock::duration>(std::chrono::milliseconds(millis)));
}

}  // namespace

// The nesting follows the webhook payload because eventFromStore gives this text to
// decodeKumaWebhook. A member renamed here must still be one the decoder reads, and rows already
// written keep the old spelling.
std::string storedEvent(const kumaWebhook& e) {
  json::array tags;
  tags.elements.reserve(e.Monitor.Tags.size());
  for (const auto& [name, value] : e.Monitor.Tags) {
    tags.elements.emplace_back(json::object{{"name", name}, {"value", value}});
  }
  return json::encode(
      json::object{{"heartbeat", json::object{{"localDateTime", e.Heartbeat.LocalDateTime},
                                              {"msg", e.Heartbeat.Msg},
                                              {"status", e.Heartbeat.Status},
                                              {"time", e.Heartbeat.Time},
                                              {"timezone", e.Heartbeat.Timezone}}},
                   {"monitor", json::object{{"hostname", e.Monitor.Hostname},
                                            {"pathName", e.Monitor.PathName},
                                            {"tags", std::move(tags)},
                                            {"type", e.Monitor.Type},
                                            {"url", e.Monitor.URL}}},
                   {"msg", e.Msg}});
}

// The stored JSON has no name in it, so the row's key is put back as the monitor's name. A
// decoding error is handed on as it is.
std::expected<kumaWebhook, std::string> eventFromStore(std::string_view json,
                                                       std::string_view monitor) {
  auto event = decodeKumaWebhook(json);
  if (event) event->Monitor.Name = std::string(monitor);
  return event;
}

struct recordStore::sqliteFile {
  std::string path;
  sqlite::database db;
  sqlite::statement upsert;
  sqlite::statement remove;
  sqlite::statement stamp;

  std::string failed(std::string_view doing, const std::string& why) const {
    return fmt::format("state {}: {}: {}", path, doing, why);
  }
};

namespace {

// Each parameter but ?1 serves twice, once for a new row and once for the update of an existing
// one, so a single binding covers both cases. A new column needs its migration, a higher
// schemaVersion, a value in columnsOf, and a place in both lists here and in selectSql.
constexpr std::string_view upsertSql = R"sql(
INSERT INTO monitors (monitor, event, received_at, ticket, ticket_status, wants_ticket,
  recovery_ticket, recovery_time, note_tried, noted, attempts, pending_since, first_failure,
  next_attempt, last_error, write_sent_at, outage_time, outage_at, recovery_event,
  recovery_outage_time, recovery_outage_at, reopen_ticket, reopen_until, reopen_tried)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19,
  ?20, ?21, ?22, ?23, ?24)
ON CONFLICT (monitor) DO UPDATE SET event = ?2, received_at = ?3, ticket = ?4,
  ticket_status = ?5, wants_ticket = ?6, recovery_ticket = ?7, recovery_time = ?8,
  note_tried = ?9, noted = ?10, attempts = ?11, pending_since = ?12, first_failure = ?13,
  next_attempt = ?14, last_error = ?15, write_sent_at = ?16, outage_time = ?17,
  outage_at = ?18, recovery_event = ?19, recovery_outage_time = ?20, recovery_outage_at = ?21,
  reopen_ticket = ?22, reopen_until = ?23, reopen_tried = ?24
)sql";

// The columns stand in the order columnsOf writes them. There is no WHERE at the end: loadAll runs
// the text as it is, and open() appends a condition for the statement that reads one monitor.
constexpr std::string_view selectSql = R"sql(
SELECT monitor, event, received_at, ticket, ticket_status, wants_ticket, recovery_ticket,
  recovery_time, note_tried, noted, attempts, pending_since, first_failure, next_attempt,
  last_error, write_sent_at, outage_time, outage_at, recovery_event, recovery_outage_time,
  recovery_outage_at, reopen_ticket, reopen_until, reopen_tried FROM monitors
)sql";

// An optional outage start in two columns, both NULL for none.
void bindOutage(sqlite::statement& s, int at, const std::optional<outageStart>& outage) {
  if (outage) {
    s.bind(at, outage->kumaTime).bind(at + 1, millisOf(outage->receivedAt));
  } else {
    s.bindNull(at).bindNull(at + 1);
  }
}

std::optional<outageStart> outageOfRow(const sqlite::statement& s, int at) {
  if (s.isNull(at + 1)) return std::nullopt;
  return outageStart{.kumaTime = s.text(at), .receivedAt = timeOf(s.integer(at + 1))};
}

void bindRecord(sqlite::statement& s, const monitorRecord& r, const std::string& event) {
  s.bind(1, r.monitor)
      .bind(2, event.empty() ? storedEvent(r.last) : event)
      .bind(3, millisOf(r.receivedAt))
      .bind(4, r.ticket)
      .bind(5, r.ticketStatus)
      .bind(6, std::int64_t{r.wantsTicket});
  if (r.recovery) {
    s.bind(7, r.recovery->ticket)
        .bind(8, r.recovery->up.Heartbeat.Time)
        .bind(9, std::int64_t{r.recovery->noteTried})
        .bind(10, std::int64_t{r.recovery->noted});
  } else {
    s.bindNull(7).bindNull(8).bind(9, std::int64_t{0}).bind(10, std::int64_t{0});
  }
  s.bind(11, std::int64_t{r.attempts})
      .bind(12, millisOf(r.pendingSince))
      .bind(13, millisOf(r.firstFailure))
      .bind(14, millisOf(r.nextAttempt))
      .bind(15, r.lastError);
  if (r.writeSentAt) {
    s.bind(16, millisOf(*r.writeSentAt));
  } else {
    s.bindNull(16);
  }
  bindOutage(s, 17, r.outage);
  if (r.recovery) {
    s.bind(19, storedEvent(r.recovery->up));
    bindOutage(s, 20, r.recovery->outage);
  } else {
    s.bindNull(19);
    bindOutage(s, 20, std::nullopt);
  }
  if (r.reopenable) {
    s.bind(22, r.reopenable->ticket)
        .bind(23, millisOf(r.reopenable->until))
        .bind(24, std::int64_t{r.reopenable->reopenTried});
  } else {
    s.bindNull(22).bindNull(23).bindNull(24);
  }
}

std::expected<monitorRecord, std::string> recordOfRow(const sqlite::statement& s) {
  monitorRecord r;
  r.monitor = s.text(0);
  auto event = eventFromStore(s.text(1), r.monitor);
  if (!event)
    return std::unexpected(fmt::format("monitor {}: event: {}", r.monitor, event.error()));
  r.last = std::move(*event);
  r.receivedAt = timeOf(s.integer(2));
  r.ticket = s.integer(3);
  r.ticketStatus = s.integer(4);
  r.wantsTicket = s.integer(5) != 0;
  if (!s.isNull(6)) {
    r.recovery = owedRecovery{.ticket = s.integer(6),
                              .up = {},
                              .outage = outageOfRow(s, 19),
                              .noteTried = s.integer(8) != 0,
                              .noted = s.integer(9) != 0};
    if (s.isNull(18)) {
      // Written before the up itself was kept: its time is all there is.
      r.recovery->up.Monitor.Name = r.monitor;
      r.recovery->up.Heartbeat.Status = 1;
      r.recovery->up.Heartbeat.Time = s.text(7);
    } else {
      auto up = eventFromStore(s.text(18), r.monitor);
      if (!up)
        return std::unexpected(
            fmt::format("monitor {}: recovery event: {}", r.monitor, up.error()));
      r.recovery->up = std::move(*up);
    }
  }
  r.attempts = static_cast<int>(s.integer(10));
  r.pendingSince = timeOf(s.integer(11));
  r.firstFailure = timeOf(s.integer(12));
  r.nextAttempt = timeOf(s.integer(13));
  r.lastError = s.text(14);
  if (!s.isNull(15)) r.writeSentAt = timeOf(s.integer(15));
  r.outage = outageOfRow(s, 16);
  if (!s.isNull(21)) {
    r.reopenable = solvedTicket{
        .ticket = s.integer(21), .until = timeOf(s.integer(22)), .reopenTried = s.integer(23) != 0};
  }
  return r;
}

// Brings the file to the current schema, all of it in one transaction.
std::expected<void, std::string> migrate(sqlite::database& db) {
  // The version is read inside the transaction that also changes it, so the steps chosen below fit
  // the schema they run on.
  auto tx = sqlite::transaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  auto version = db.integer("PRAGMA user_version");
  if (!version) return std::unexpected(version.error());
  // Checked before any statement changes the schema, so a file from a later release is refused as
  // it was found.
  if (*version > recordStore::schemaVersion) {
    return std::unexpected(fmt::format(
        "schema version {} is newer than this tarnwick's {}: it was written by a later release",
        *version, recordStore::schemaVersion));
  }
  // The entry at index `at` leads from version `at` to `at` + 1. A new SQLite file reports version
  // 0 and runs all three entries; a file at version 1 runs those at indexes 1 and 2; one at
  // version 3 runs none.
  for (auto at = *version; at < recordStore::schemaVersion; ++at) {
    if (auto done = db.execute(migrations[static_cast<std::size_t>(at)]); !done) {
      return std::unexpected(
          fmt::format("migrating to schema version {}: {}", at + 1, done.error()));
    }
  }
  if (auto set = db.execute(fmt::format("PRAGMA user_version = {}", recordStore::schemaVersion));
      !set) {
    return std::unexpected(set.error());
  }
  return tx->commit();
}

}  // namespace

recordStore::recordStore() = default;
recordStore::recordStore(std::unique_ptr<sqliteFile> file) : file_(std::move(file)) {}
recordStore::recordStore(recordStore&&) noexcept = default;
recordStore& recordStore::operator=(recordStore&&) noexcept = default;
recordStore::~recordStore() = default;

std::expected<recordStore, std::string> recordStore::open(const std::string& setting) {
  if (setting.empty()) return recordStore();
  const auto failed = [&](std::string_view doing, const std::string& why) {
    const std::string shown =
        why == "database is locked" ? "in use by another tarnwick (database is locked)" : why;
    return std::unexpected(fmt::format("state {}: {}: {}", setting, doing, shown));
  };
  auto db = sqlite::database::open(setting);
  if (!db) return std::unexpected(fmt::format("state {}", db.error()));
  // One tarnwick holds the file: its lock is taken by the first write below and kept, and a
  // second process sharing it would work the same records twice.
  if (auto set = db->execute("PRAGMA busy_timeout = 2000; PRAGMA locking_mode = EXCLUSIVE;"
                             "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;");
      !set) {
    return failed("opening", set.error());
  }
  if (auto journal = db->prepare("PRAGMA journal_mode"); journal) {
    if (auto row = journal->step(); row && *row && journal->text(0) != "wal") {
      return failed("opening", "the WAL journal cannot be used here");
    }
  }
  if (auto migrated = migrate(*db); !migrated) return failed("opening", migrated.error());
  auto upsert = db->prepare(upsertSql);
  auto remove = db->prepare("DELETE FROM monitors WHERE monitor = ?1");
  auto stamp = db->prepare("INSERT OR REPLACE INTO probe (id, at) VALUES (1, ?1)");
  if (!upsert || !remove || !stamp) {
    return failed("preparing", !upsert ? upsert.error() : !remove ? remove.error() : stamp.error());
  }
  return recordStore(std::make_unique<sqliteFile>(sqliteFile{.path = setting,
                                                             .db = std::move(*db),
                                                             .upsert = std::move(*upsert),
                                                             .remove = std::move(*remove),
                                                             .stamp = std::move(*stamp)}));
}

bool recordStore::durable() const {
  return file_ != nullptr;
}

std::expected<std::vector<monitorRecord>, std::string> recordStore::loadAll() {
  std::vector<monitorRecord> out;
  if (!file_) return out;
  auto query = file_->db.prepare(selectSql);
  if (!query) return std::unexpected(file_->failed("reading", query.error()));
  for (;;) {
    auto row = query->step();
    if (!row) return std::unexpected(file_->failed("reading", row.error()));
    if (!*row) return out;
    auto record = recordOfRow(*query);
    if (!record) return std::unexpected(file_->failed("reading", record.error()));
    out.push_back(std::move(*record));
  }
}

std::expected<void, std::string> recordStore::write(const std::vector<recordWrite>& batch) {
  if (!file_ || batch.empty()) return {};
  auto tx = sqlite::transaction::begin(file_->db);
  if (!tx) return std::unexpected(file_->failed("writing", tx.error()));
  for (const recordWrite& w : batch) {
    sqlite::result done;
    if (w.record) {
      bindRecord(file_->upsert, *w.record, w.event);
      done = file_->upsert.run();
    } else {
      done = file_->remove.bind(1, w.monitor).run();
    }
    if (!done) return std::unexpected(file_->failed("writing", done.error()));
  }
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(file_->failed("writing", committed.error()));
  }
  return {};
}

std::expected<void, std::string> recordStore::probe() {
  if (!file_) return {};
  auto tx = sqlite::transaction::begin(file_->db);
  if (!tx) return std::unexpected(file_->failed("writing", tx.error()));
  if (auto done = file_->stamp.bind(1, millisOf(wallClock::now())).run(); !done) {
    return std::unexpected(file_->failed("writing", done.error()));
  }
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(file_->failed("writing", committed.error()));
  }
  return {};
}

}  // namespace tarnwick
