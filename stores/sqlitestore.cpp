// The state file: tarnwick's records in an SQLite database that one tarnwick at a time holds,
// written in the WAL journal with a full sync at every commit.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/sqlite.hpp"
#include "stores/statesetting.hpp"
#include "stores/storebackend.hpp"

namespace tarnwick {

namespace {

// Marks a file as tarnwick's state (PRAGMA application_id): "twsf".
constexpr std::int64_t stateApplicationId = 0x74777366;

// Each entry brings the schema from the version before it to its own (its index + 1); a file
// written by a later tarnwick, with a version past the last, is not touched.
constexpr std::array<std::string_view, 4> migrations = {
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
    R"sql(
ALTER TABLE monitors ADD COLUMN solve_tried INTEGER;       -- 1: the up's solve went out
ALTER TABLE monitors ADD COLUMN reopen_status INTEGER;     -- the solved ticket's status then
ALTER TABLE monitors ADD COLUMN reopen_solved_at TEXT;     -- and its solvedate, as GLPI said
)sql",
};

}  // namespace

namespace {

// A record written whole, over the row there if any.
std::string upsertSql() {
  std::string marks;
  std::string sets;
  for (std::size_t i = 0; i < recordColumnCount; ++i) {
    marks += fmt::format("{}?{}", i == 0 ? "" : ", ", i + 1);
    if (recordColumnNames[i] == nameOf(column::monitor)) continue;
    sets += fmt::format("{}{} = ?{}", sets.empty() ? "" : ", ", recordColumnNames[i], i + 1);
  }
  return fmt::format("INSERT INTO monitors ({}) VALUES ({}) ON CONFLICT (monitor) DO UPDATE SET {}",
                     recordColumns, marks, sets);
}

std::string selectSql() {
  return fmt::format("SELECT {} FROM monitors", recordColumns);
}

void bindRecord(sqlite::statement& s, const monitorRecord& r, const std::string& event) {
  int at = 1;
  for (const columnValue& v : columnsOf(r, event)) {
    if (const auto* number = std::get_if<std::int64_t>(&v)) {
      s.bind(at, *number);
    } else if (const auto* text = std::get_if<std::string>(&v)) {
      s.bind(at, *text);
    } else {
      s.bindNull(at);
    }
    ++at;
  }
}

// Brings the file to the current schema, all of it in one transaction.
std::expected<void, std::string> migrate(sqlite::database& db) {
  auto tx = sqlite::transaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  auto version = db.integer("PRAGMA user_version");
  if (!version) return std::unexpected(version.error());
  if (*version > recordStore::schemaVersion) {
    return std::unexpected(fmt::format(
        "schema version {} is newer than this tarnwick's {}: it was written by a later release",
        *version, recordStore::schemaVersion));
  }
  for (auto at = *version; at < recordStore::schemaVersion; ++at) {
    if (auto done = db.execute(migrations[static_cast<std::size_t>(at)]); !done) {
      return std::unexpected(
          fmt::format("migrating to schema version {}: {}", at + 1, done.error()));
    }
  }
  if (auto set = db.execute(fmt::format("PRAGMA application_id = {}", stateApplicationId)); !set) {
    return std::unexpected(set.error());
  }
  if (auto set = db.execute(fmt::format("PRAGMA user_version = {}", recordStore::schemaVersion));
      !set) {
    return std::unexpected(set.error());
  }
  return tx->commit();
}

// SQLite's error on opening, which begins with the path.
std::string shownOpenError(const std::string& path, const std::string& error) {
  if (!error.starts_with(path)) return error;
  return shownState(path) + error.substr(path.size());
}

// Which file a path leads to.
struct fileIdentity {
  dev_t device = 0;
  ino_t inode = 0;

  bool operator==(const fileIdentity&) const = default;
};

std::optional<fileIdentity> identityAt(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return fileIdentity{.device = st.st_dev, .inode = st.st_ino};
}

// A descriptor of tarnwick's own on the state file, by which the file is known when its path
// no longer leads to it. It is closed only after SQLite's connection: closing any descriptor on
// a file drops the locks the process holds on it.
class heldFile {
 public:
  heldFile() = default;
  explicit heldFile(int fd) : fd_(fd) {}
  heldFile(heldFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  heldFile& operator=(heldFile&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  heldFile(const heldFile&) = delete;
  heldFile& operator=(const heldFile&) = delete;
  ~heldFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// The state file as tarnwick holds it: the connection, its statements, and what the file was
// when opened. Members go in reverse: the statements, the connection, then the descriptor.
struct sqliteFile {
  heldFile held;
  fileIdentity identity;
  sqlite::database db;
  sqlite::statement upsert;
  sqlite::statement remove;
  sqlite::statement stamp;
  sqlite::statement one;
  std::optional<fileIdentity> wal{};  // the -wal file, once seen
};

// Whether the file may be taken as tarnwick's, asked before anything is written to it: another
// program's database (Uptime Kuma's own, say) or a damaged file is left exactly as it was.
std::expected<void, std::string> isOursToUse(sqlite::database& db) {
  auto id = db.integer("PRAGMA application_id");
  if (!id) return std::unexpected(id.error());
  auto tables = db.prepare(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
      "ORDER BY name");
  if (!tables) return std::unexpected(tables.error());
  std::vector<std::string> names;
  for (;;) {
    auto row = tables->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    names.push_back(tables->text(0));
  }
  // Files written before the mark hold tarnwick's two tables and nothing else.
  const bool unmarkedOurs =
      *id == 0 && (names.empty() || names == std::vector<std::string>{"monitors", "probe"});
  if (*id != stateApplicationId && !unmarkedOurs) {
    return std::unexpected(fmt::format(
        "not a tarnwick state file (another program's database: application id {}, tables {}); "
        "name a file of tarnwick's own",
        *id, names.empty() ? std::string("none") : fmt::format("{}", fmt::join(names, ", "))));
  }
  auto check = db.prepare("PRAGMA quick_check");
  if (!check) return std::unexpected(check.error());
  auto row = check->step();
  if (!row) return std::unexpected(row.error());
  if (!*row || check->text(0) != "ok") {
    // SQLite tells the first fault of a damaged file over lines of its own.
    std::string fault = *row ? check->text(0) : std::string("no answer");
    std::ranges::replace(fault, '\n', ' ');
    return std::unexpected(fmt::format("damaged: {}", fault));
  }
  return {};
}

std::expected<sqliteFile, std::string> openFile(const std::string& path) {
  const auto failed = [&](std::string_view doing, const std::string& why) {
    const std::string shown =
        why == "database is locked" ? "in use by another tarnwick (database is locked)" : why;
    return std::unexpected(fmt::format("state {}: {}: {}", shownState(path), doing, shown));
  };
  auto db = sqlite::database::open(path);
  if (!db) return std::unexpected("state " + shownOpenError(path, db.error()));
  // One tarnwick holds the file: its lock is taken by the first write below and kept, and a
  // second process sharing it would work the same records twice.
  if (auto set = db->execute("PRAGMA busy_timeout = 2000; PRAGMA locking_mode = EXCLUSIVE;");
      !set) {
    return failed("opening", set.error());
  }
  if (auto ours = isOursToUse(*db); !ours) return failed("opening", ours.error());
  if (auto set = db->execute("PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;"); !set) {
    return failed("opening", set.error());
  }
  if (auto journal = db->prepare("PRAGMA journal_mode"); journal) {
    if (auto row = journal->step(); row && *row && journal->text(0) != "wal") {
      return failed("opening", "the WAL journal cannot be used here");
    }
  }
  if (auto migrated = migrate(*db); !migrated) return failed("opening", migrated.error());
  auto upsert = db->prepare(upsertSql());
  auto remove = db->prepare("DELETE FROM monitors WHERE monitor = ?1");
  auto stamp = db->prepare("INSERT OR REPLACE INTO probe (id, at) VALUES (1, ?1)");
  auto one = db->prepare(selectSql() + " WHERE monitor = ?1");
  for (const auto* prepared : {&upsert, &remove, &stamp, &one}) {
    if (!*prepared) return failed("preparing", prepared->error());
  }
  heldFile held(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  if (held.fd() < 0 || ::fstat(held.fd(), &st) != 0) {
    return failed("opening", std::strerror(errno));
  }
  return sqliteFile{.held = std::move(held),
                    .identity = {.device = st.st_dev, .inode = st.st_ino},
                    .db = std::move(*db),
                    .upsert = std::move(*upsert),
                    .remove = std::move(*remove),
                    .stamp = std::move(*stamp),
                    .one = std::move(*one)};
}

// One tarnwick holds the file, so its leases are only this process's to know: they are kept
// here, and go with the process as the file's lock does.
class sqliteStore final : public storeBackend {
 public:
  sqliteStore(std::string path, sqliteFile file) : path_(std::move(path)), file_(std::move(file)) {}

  bool durable() const override { return true; }
  bool shared() const override { return false; }
  bool fileGone() const override { return gone_; }
  bool takeMadeAnew() override { return std::exchange(madeAnew_, false); }
  std::expected<std::vector<monitorRecord>, std::string> loadAll() override;
  std::expected<void, std::string> write(const std::vector<recordWrite>& batch) override;
  std::expected<void, std::string> probe() override;
  std::expected<std::vector<monitorRecord>, std::string> leaseDue(
      const leaseRequest& request) override;
  std::expected<std::vector<std::string>, std::string> renewLeases(
      const std::vector<std::string>& monitors, std::chrono::milliseconds leaseFor,
      wallClock::time_point now) override;
  std::expected<void, std::string> release(const std::string& monitor) override;
  std::expected<std::optional<monitorRecord>, std::string> read(
      const std::string& monitor) override;
  std::expected<monitorRecord, std::string> update(const std::string& monitor,
                                                   const recordChange& change,
                                                   wallClock::time_point now) override;
  std::expected<std::optional<monitorRecord>, std::string> updateLeased(
      const std::string& monitor, const recordChange& change, wallClock::time_point now,
      std::chrono::milliseconds leaseFor) override;

 private:
  std::string failed(std::string_view doing, const std::string& why) const {
    return fmt::format("state {}: {}: {}", shownState(path_), doing, why);
  }
  // What became of the file since it was opened, when its path no longer leads to it.
  std::optional<std::string_view> lost();
  // Checked before every write: a write into a file that is gone is a write lost.
  std::expected<void, std::string> stillThere();
  std::expected<std::optional<monitorRecord>, std::string> readOne(const std::string& monitor);
  sqlite::result keep(const monitorRecord& r, wallClock::time_point now);
  bool holds(const std::string& monitor, wallClock::time_point now) const {
    const auto it = leases_.find(monitor);
    return it != leases_.end() && it->second > now;
  }

  std::string path_;
  sqliteFile file_;
  bool gone_ = false;
  bool madeAnew_ = false;
  std::map<std::string, wallClock::time_point> leases_;  // monitor: held until
};

std::optional<std::string_view> sqliteStore::lost() {
  const auto now = identityAt(path_);
  if (now && *now != file_.identity) return "replaced";
  struct stat st {};
  if (!now || ::fstat(file_.held.fd(), &st) != 0 || st.st_nlink == 0) return "removed";
  const auto wal = identityAt(path_ + "-wal");
  if (!file_.wal) {
    file_.wal = wal;
  } else if (!wal) {
    return "left without its -wal";
  } else if (*wal != *file_.wal) {
    return "given another -wal";
  }
  return std::nullopt;
}

std::expected<void, std::string> sqliteStore::stillThere() {
  const auto what = lost();
  if (!what) {
    if (!madeAnew_) gone_ = false;
    return {};
  }
  gone_ = true;
  auto fresh = openFile(path_);
  if (!fresh) {
    return std::unexpected(
        fmt::format("state {}: the file was {} while tarnwick ran; making it anew failed: {}",
                    shownState(path_), *what, fresh.error()));
  }
  file_ = std::move(*fresh);
  madeAnew_ = true;
  return std::unexpected(
      fmt::format("state {}: the file was {} while tarnwick ran; made anew, every record is to "
                  "be written there again",
                  shownState(path_), *what));
}

std::expected<std::vector<monitorRecord>, std::string> sqliteStore::loadAll() {
  std::vector<monitorRecord> out;
  auto query = file_.db.prepare(selectSql());
  if (!query) return std::unexpected(failed("reading", query.error()));
  for (;;) {
    auto row = query->step();
    if (!row) return std::unexpected(failed("reading", row.error()));
    if (!*row) return out;
    auto record = recordOfRow(*query);
    if (!record) return std::unexpected(failed("reading", record.error()));
    out.push_back(std::move(*record));
  }
}

sqlite::result sqliteStore::keep(const monitorRecord& r, wallClock::time_point now) {
  if (r.forgettable(now)) return file_.remove.bind(1, r.monitor).run();
  bindRecord(file_.upsert, r, "");
  return file_.upsert.run();
}

std::expected<void, std::string> sqliteStore::write(const std::vector<recordWrite>& batch) {
  if (batch.empty()) return {};
  if (auto there = stillThere(); !there) return there;
  auto tx = sqlite::transaction::begin(file_.db);
  if (!tx) return std::unexpected(failed("writing", tx.error()));
  for (const recordWrite& w : batch) {
    sqlite::result done;
    if (w.record) {
      bindRecord(file_.upsert, *w.record, w.event);
      done = file_.upsert.run();
    } else {
      done = file_.remove.bind(1, w.monitor).run();
    }
    if (!done) return std::unexpected(failed("writing", done.error()));
  }
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(failed("writing", committed.error()));
  }
  return {};
}

std::expected<void, std::string> sqliteStore::probe() {
  if (auto there = stillThere(); !there) return there;
  auto tx = sqlite::transaction::begin(file_.db);
  if (!tx) return std::unexpected(failed("writing", tx.error()));
  if (auto done = file_.stamp.bind(1, millisOf(wallClock::now())).run(); !done) {
    return std::unexpected(failed("writing", done.error()));
  }
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(failed("writing", committed.error()));
  }
  return {};
}

std::expected<std::vector<monitorRecord>, std::string> sqliteStore::leaseDue(
    const leaseRequest& request) {
  auto all = loadAll();
  if (!all) return std::unexpected(all.error());
  const retryPolicy settling{.writeSettle = request.writeSettle};
  std::vector<monitorRecord> due;
  for (monitorRecord& r : *all) {
    if (r.nextStep() && r.dueAt(settling) <= request.now && !holds(r.monitor, request.now)) {
      due.push_back(std::move(r));
    }
  }
  std::ranges::stable_sort(due, {}, [&](const monitorRecord& r) { return r.dueAt(settling); });
  if (due.size() > request.most) due.resize(request.most);
  for (const monitorRecord& r : due) leases_[r.monitor] = request.now + request.leaseFor;
  return due;
}

std::expected<std::vector<std::string>, std::string> sqliteStore::renewLeases(
    const std::vector<std::string>& monitors, std::chrono::milliseconds leaseFor,
    wallClock::time_point now) {
  std::vector<std::string> held;
  std::erase_if(leases_, [&](const auto& lease) { return lease.second <= now; });
  for (const std::string& monitor : monitors) {
    const auto it = leases_.find(monitor);
    if (it == leases_.end()) continue;
    it->second = now + leaseFor;
    held.push_back(monitor);
  }
  return held;
}

std::expected<void, std::string> sqliteStore::release(const std::string& monitor) {
  leases_.erase(monitor);
  return {};
}

std::expected<std::optional<monitorRecord>, std::string> sqliteStore::readOne(
    const std::string& monitor) {
  sqlite::statement& one = file_.one;
  one.bind(1, monitor);
  auto row = one.step();
  if (!row) {
    one.reset();
    return std::unexpected(failed("reading", row.error()));
  }
  std::optional<monitorRecord> out;
  if (*row) {
    auto record = recordOfRow(one);
    if (!record) {
      one.reset();
      return std::unexpected(failed("reading", record.error()));
    }
    out = std::move(*record);
  }
  one.reset();
  return out;
}

std::expected<std::optional<monitorRecord>, std::string> sqliteStore::read(
    const std::string& monitor) {
  return readOne(monitor);
}

std::expected<monitorRecord, std::string> sqliteStore::update(const std::string& monitor,
                                                              const recordChange& change,
                                                              wallClock::time_point at) {
  if (auto there = stillThere(); !there) return std::unexpected(there.error());
  auto tx = sqlite::transaction::begin(file_.db);
  if (!tx) return std::unexpected(failed("writing", tx.error()));
  auto now = readOne(monitor);
  if (!now) return std::unexpected(now.error());
  monitorRecord r = *now ? std::move(**now) : freshRecord(monitor);
  change(r);
  if (auto kept = keep(r, at); !kept) return std::unexpected(failed("writing", kept.error()));
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(failed("writing", committed.error()));
  }
  return r;
}

std::expected<std::optional<monitorRecord>, std::string> sqliteStore::updateLeased(
    const std::string& monitor, const recordChange& change, wallClock::time_point now,
    std::chrono::milliseconds leaseFor) {
  if (!holds(monitor, now)) return std::nullopt;
  auto updated = update(monitor, change, now);
  if (updated) leases_[monitor] = now + leaseFor;
  return updated;
}

}  // namespace

std::expected<std::unique_ptr<storeBackend>, std::string> sqliteBackend(const std::string& path) {
  auto file = openFile(path);
  if (!file) return std::unexpected(file.error());
  return std::make_unique<sqliteStore>(path, std::move(*file));
}

}  // namespace tarnwick
