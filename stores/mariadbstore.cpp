// The records in a MariaDB database that several tarnwick instances share.
//
// A monitor's row is found by the SHA-256 of its name (monitor_key, BINARY(32)): Kuma's names
// are case-sensitive and may be longer than an index may be (3072 bytes, 768 characters of
// utf8mb4), so the name itself is in a column of its own, utf8mb4_bin as every text here.
//
// Leases: leased_by names the instance working the record, lease_until (ms since 1970) when
// that ends, by the database's clock: instances' clocks never compare with each other, so one
// whose clock is ahead cannot take a record another still renews. The other times in a record
// are the clock of the instance that wrote them.

#include <openssl/evp.h>

#include <array>
#include <charconv>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "lib/log.hpp"
#include "lib/mariadb.hpp"
#include "stores/statesetting.hpp"
#include "stores/storebackend.hpp"

namespace tarnwick {

namespace {

using mariadb::value;

constexpr std::int64_t mariadbSchemaVersion = 2;

// Each entry brings the schema from the version before it to its own (its index + 1), one
// statement at a time. A statement may be run again after an instance stopped half way through
// a migration (DDL is not transactional), so each one is written to do nothing the second time.
const std::array<std::vector<std::string_view>, 2> migrations = {{
    {R"sql(
CREATE TABLE IF NOT EXISTS monitors (
  monitor_key BINARY(32) NOT NULL,     -- SHA-256 of the monitor's name
  monitor TEXT NOT NULL,               -- the monitor's name, as Kuma sends it
  event MEDIUMTEXT NOT NULL,           -- what Kuma last said, less the name, in JSON
  received_at BIGINT NOT NULL,         -- when it came, ms since 1970
  ticket BIGINT NOT NULL,              -- the open ticket of the outage now, 0: none known
  ticket_status BIGINT NOT NULL,       -- its status when last seen, 0: not read
  wants_ticket TINYINT NOT NULL,       -- 1: a down waits for its ticket
  recovery_ticket BIGINT NULL,         -- an up's ticket to note and solve; 0: to be found
  recovery_time TEXT NULL,             -- that up's heartbeat time
  note_tried TINYINT NOT NULL,         -- 1: a recovery note went out and may be in GLPI
  noted TINYINT NOT NULL,              -- 1: the recovery note is in GLPI
  attempts INT NOT NULL,               -- failed attempts at the work pending
  pending_since BIGINT NOT NULL,       -- ms since 1970: GLPI not in line since
  first_failure BIGINT NOT NULL,
  next_attempt BIGINT NOT NULL,
  last_error TEXT NOT NULL,
  write_sent_at BIGINT NULL,           -- a write went out whose answer did not come, NULL: none
  outage_time TEXT NULL,               -- the outage now: its first down's time
  outage_at BIGINT NULL,               -- and when that came, NULL: not known
  recovery_event MEDIUMTEXT NULL,      -- the up owed its recovery, in JSON
  recovery_outage_time TEXT NULL,      -- the outage that up ended
  recovery_outage_at BIGINT NULL,
  reopen_ticket BIGINT NULL,           -- a ticket tarnwick solved, NULL: none
  reopen_until BIGINT NULL,            -- a down may reopen it until then
  reopen_tried TINYINT NULL,           -- 1: the reopening note went out
  leased_by VARBINARY(255) NULL,       -- the instance working the record, NULL: none
  lease_until BIGINT NOT NULL DEFAULT 0,  -- its lease ends then, ms since 1970
  PRIMARY KEY (monitor_key),
  KEY by_next_attempt (next_attempt),
  KEY by_lease (leased_by, lease_until)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin
)sql",
     "CREATE TABLE IF NOT EXISTS probe (id TINYINT UNSIGNED NOT NULL PRIMARY KEY, at BIGINT NOT "
     "NULL) ENGINE=InnoDB"},
    {R"sql(
ALTER TABLE monitors
  ADD COLUMN IF NOT EXISTS solve_tried TINYINT NULL,         -- 1: the up's solve went out
  ADD COLUMN IF NOT EXISTS reopen_status BIGINT NULL,        -- the solved ticket's status then
  ADD COLUMN IF NOT EXISTS reopen_solved_at VARCHAR(32) NULL -- and its solvedate, as GLPI said
)sql"},
}};

// Every session reads what others committed, so a row read under FOR UPDATE is the row as it
// is, and takes no gap locks that would make instances wait for each other's inserts. A lock
// another instance holds is waited for less long than the client waits for an answer, so that
// the server's own error comes first.
// The session's time zone is UTC, so that its clock converts to ms since 1970 and back exactly.
constexpr std::string_view sessionSetup =
    "SET SESSION tx_isolation = 'READ-COMMITTED', SESSION innodb_lock_wait_timeout = 3, "
    "SESSION sql_mode = 'STRICT_ALL_TABLES,NO_ENGINE_SUBSTITUTION', SESSION time_zone = '+00:00'";

// The database's clock, ms since 1970, as lease times are kept.
constexpr std::string_view dbNow = "CAST(UNIX_TIMESTAMP(NOW(6)) * 1000 AS SIGNED)";

// A transaction that two instances made collide is tried again, this many times in all.
constexpr int collisionAttempts = 5;

std::string columnsWithLease() {
  return fmt::format("{}, leased_by, lease_until", recordColumns);
}

// The places of what a statement selects after the record's own columns: the lease's columns
// (columnsWithLease), then whether the lease is live, then the row's key; or the key alone.
constexpr int leasedByAt = static_cast<int>(recordColumnCount);
constexpr int leaseLiveAt = leasedByAt + 2;
constexpr int keyAfterLeaseAt = leasedByAt + 3;
constexpr int keyAt = leasedByAt;

// How a record's row is written: whole over what is there, or as a new row that fails with a
// duplicate key when another instance made the row meanwhile (the change is then tried again
// on that row, so neither is lost).
enum class rowWrite { upsert, insertNew };

// `rows` rows at once, each with the values upsertValues makes.
std::string upsertSql(rowWrite how = rowWrite::upsert, std::size_t rows = 1) {
  std::string sets;
  std::string marks = "(?";
  for (std::string_view rest = recordColumns; !rest.empty();) {
    const auto comma = rest.find(", ");
    const std::string_view name = rest.substr(0, comma);
    sets += fmt::format("{}{} = VALUES({})", sets.empty() ? "" : ", ", name, name);
    marks += ", ?";
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
  }
  marks += ")";
  std::string values = marks;
  for (std::size_t i = 1; i < rows; ++i) values += ", " + marks;
  if (how == rowWrite::insertNew) {
    return fmt::format("INSERT INTO monitors (monitor_key, {}) VALUES {}", recordColumns, values);
  }
  return fmt::format("INSERT INTO monitors (monitor_key, {}) VALUES {} ON DUPLICATE KEY UPDATE {}",
                     recordColumns, values, sets);
}

// "?, ?, ..." for an IN list of `count`.
std::string marksFor(std::size_t count) {
  std::string out;
  out.reserve(count * 3);
  for (std::size_t i = 0; i < count; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

// A statement writing many rows takes at most this many bytes of values, far below what the
// server takes in one packet (max_allowed_packet, 16 MiB by default): a record may hold two
// events of up to 1 MiB each.
constexpr std::size_t statementBytes = std::size_t{4} << 20;

std::string keyOf(std::string_view monitor) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned size = 0;
  EVP_Digest(monitor.data(), monitor.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest.data()), size);
}

// The values of the upsert above for a record.
std::vector<value> upsertValues(const std::string& key, const std::vector<columnValue>& columns) {
  std::vector<value> out;
  out.reserve(columns.size() + 1);
  out.emplace_back(mariadb::bytes{key});
  for (const columnValue& c : columns) {
    if (const auto* number = std::get_if<std::int64_t>(&c)) {
      out.emplace_back(*number);
    } else if (const auto* text = std::get_if<std::string>(&c)) {
      out.emplace_back(std::string_view(*text));
    } else {
      out.emplace_back(nullptr);
    }
  }
  return out;
}

// ---- the setting: mariadb://USER@HOST[:PORT]/DATABASE[?ssl-ca=PATH&ssl-verify=1&ssl=1] ----

std::string percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned byte = 0;
    if (text[i] == '%' && i + 2 < text.size() &&
        std::from_chars(text.data() + i + 1, text.data() + i + 3, byte, 16).ptr ==
            text.data() + i + 3) {
      out += static_cast<char>(byte);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::expected<bool, std::string> flagOf(std::string_view name, std::string_view text) {
  if (text == "1" || text == "true") return true;
  if (text == "0" || text == "false") return false;
  return std::unexpected(fmt::format("{} wants 1 or 0, not {}", name, text));
}

std::expected<void, std::string> takeQuery(std::string_view query, mariadb::connectOptions& o) {
  for (std::string_view rest = query; !rest.empty();) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const auto eq = pair.find('=');
    const std::string_view name = pair.substr(0, eq);
    const std::string valueText =
        eq == std::string_view::npos ? std::string() : percentDecoded(pair.substr(eq + 1));
    if (name == "ssl-ca") {
      o.sslCa = valueText;
    } else if (name == "ssl-verify" || name == "ssl") {
      auto flag = flagOf(name, valueText);
      if (!flag) return std::unexpected(flag.error());
      (name == "ssl" ? o.sslRequired : o.sslVerify) = *flag;
    } else {
      return std::unexpected(
          fmt::format("unknown parameter {} (ssl-ca, ssl-verify and ssl are known)", name));
    }
  }
  return {};
}

std::expected<void, std::string> takeHostPort(std::string_view hostPort,
                                              mariadb::connectOptions& o) {
  std::string_view port;
  if (hostPort.starts_with('[')) {
    const auto close = hostPort.find(']');
    if (close == std::string_view::npos) return std::unexpected("an IPv6 address without ]");
    o.host = std::string(hostPort.substr(1, close - 1));
    const std::string_view after = hostPort.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return std::unexpected("junk after ]");
    if (!after.empty()) port = after.substr(1);
  } else {
    const auto colon = hostPort.find(':');
    o.host = std::string(hostPort.substr(0, colon));
    if (colon != std::string_view::npos) port = hostPort.substr(colon + 1);
  }
  if (o.host.empty()) return std::unexpected("no host");
  if (port.empty()) return {};
  unsigned number = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (ec != std::errc() || end != port.data() + port.size() || number == 0 || number > 65535) {
    return std::unexpected(fmt::format("port {} is not a number from 1 to 65535", port));
  }
  o.port = number;
  return {};
}

// Never says what a password was: a URL with one is refused before anything of it is shown.
std::expected<mariadb::connectOptions, std::string> optionsOf(std::string_view url) {
  mariadb::connectOptions o;
  std::string_view rest = url.substr(std::string_view("mariadb://").size());
  const auto question = rest.find('?');
  const std::string_view query =
      question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);
  rest = rest.substr(0, question);
  const auto at = rest.rfind('@');
  if (at == std::string_view::npos) return std::unexpected("no user: mariadb://USER@HOST/DATABASE");
  const std::string_view user = rest.substr(0, at);
  if (user.find(':') != std::string_view::npos) {
    return std::unexpected(
        "a password does not belong in the URL: put it in a file and name that file in "
        "BRIDGE_STATE_PASSWORD_FILE");
  }
  o.user = percentDecoded(user);
  rest = rest.substr(at + 1);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos || slash + 1 == rest.size()) {
    return std::unexpected("no database: mariadb://USER@HOST/DATABASE");
  }
  o.database = percentDecoded(rest.substr(slash + 1));
  if (o.user.empty()) return std::unexpected("no user: mariadb://USER@HOST/DATABASE");
  if (auto hostPort = takeHostPort(rest.substr(0, slash), o); !hostPort) {
    return std::unexpected(hostPort.error());
  }
  if (auto taken = takeQuery(query, o); !taken) return std::unexpected(taken.error());
  o.initCommand = std::string(sessionSetup);
  return o;
}

// ---- the store ----

class mariadbStore final : public storeBackend {
 public:
  mariadbStore(std::string_view url, std::string instance, mariadb::connection db)
      : shownURL_(shownState(url)), instance_(std::move(instance)), db_(std::move(db)) {}

  std::expected<void, std::string> migrate();

  bool durable() const override { return true; }
  bool shared() const override { return true; }
  std::expected<std::vector<monitorRecord>, std::string> loadAll() override;
  std::expected<void, std::string> write(const std::vector<recordWrite>& batch) override;
  std::expected<void, std::string> probe() override;
  std::expected<std::vector<monitorRecord>, std::string> leaseDue(
      const leaseRequest& request) override;
  std::expected<std::vector<std::string>, std::string> renewLeases(
      const std::vector<std::string>& monitors, std::chrono::milliseconds leaseFor,
      wallClock::time_point now) override;
  std::expected<void, std::string> release(const std::string& monitor) override;
  std::expected<void, std::string> forgetIdle(wallClock::time_point receivedBefore) override;
  std::expected<std::optional<monitorRecord>, std::string> read(
      const std::string& monitor) override;
  std::expected<monitorRecord, std::string> update(const std::string& monitor,
                                                   const recordChange& change,
                                                   wallClock::time_point now) override;
  std::expected<std::optional<monitorRecord>, std::string> updateLeased(
      const std::string& monitor, const recordChange& change, wallClock::time_point now,
      std::chrono::milliseconds leaseFor) override;
  std::expected<std::vector<monitorRecord>, std::string> updateAll(
      std::span<const recordUpdate> changes, wallClock::time_point now) override;

 private:
  // A row as locked, read alike by lockRow (one record) and lockRows (a group's).
  struct heldRow {
    monitorRecord record;
    std::string leasedBy;
    bool leaseLive = false;  // its lease has not run out by the database's clock
  };
  // What becomes of a row once an event is in its record.
  enum class rowFate { write, remove };
  // A monitor's row in a group of changes: as the changes so far left it (none: not there).
  struct groupRow {
    std::string monitor;
    std::optional<heldRow> now;
    bool existed = false;  // there when the group locked it
    bool removed = false;  // removed by one of the changes, perhaps made anew by a later one
  };
  using groupRows = std::map<std::string, groupRow>;  // by key: the primary key's order
  // What a transaction that changes one record returns: tried again on a collision.
  template <class T>
  using attempt = std::expected<T, mariadb::error>;

  std::string failed(std::string_view doing, const std::string& why) const {
    return fmt::format("state {}: {}: {}", shownURL_, doing, why);
  }
  std::string failed(std::string_view doing, const mariadb::error& why) const {
    return failed(doing, why.text);
  }
  mariadb::bytes me() const { return mariadb::bytes{instance_}; }

  attempt<std::uint64_t> run(std::string_view sql, std::span<const value> params);
  attempt<std::vector<mariadb::row>> query(std::string_view sql, std::span<const value> params);
  attempt<std::vector<monitorRecord>> records(std::vector<mariadb::row> rows);
  attempt<std::optional<heldRow>> lockRow(const std::string& key);
  // `isNew`: the row was not there when this transaction looked for it.
  attempt<void> keep(const std::string& key, const monitorRecord& r, const std::string& event,
                     bool isNew = false);
  attempt<monitorRecord> updateOnce(const std::string& monitor, const recordChange& change,
                                    wallClock::time_point now);
  attempt<std::optional<monitorRecord>> updateLeasedOnce(const std::string& monitor,
                                                         const recordChange& change,
                                                         wallClock::time_point now,
                                                         std::chrono::milliseconds leaseFor);
  // The lease held from now, by the database's clock, for `leaseFor`.
  attempt<void> renewLease(const std::string& key, std::chrono::milliseconds leaseFor);
  attempt<std::vector<monitorRecord>> leaseDueOnce(const leaseRequest& request);
  rowFate fateOf(const std::optional<heldRow>& row, const monitorRecord& changed,
                 wallClock::time_point now) const;
  attempt<void> lockRows(groupRows& rows);
  attempt<void> removeRows(const std::vector<std::string>& keys);
  attempt<void> writeRows(const groupRows& rows, rowWrite how);
  std::vector<monitorRecord> applied(std::span<const recordUpdate> changes,
                                     const std::vector<groupRow*>& rowOf,
                                     wallClock::time_point now) const;
  attempt<void> writeGroup(const groupRows& rows);
  attempt<std::vector<monitorRecord>> updateAllOnce(std::span<const recordUpdate> changes,
                                                    wallClock::time_point now);

  // Runs `once` on a connection made again when it was lost, again after a collision.
  template <class F>
  auto retried(std::string_view doing, F once)
      -> std::expected<typename decltype(once())::value_type, std::string>;

  // The group path's statements, whose text depends on how many rows they name: kept prepared
  // on the connection they were made on, so that a group of a size seen before costs neither a
  // round trip nor the server's parse for them. Emptied when the connection is made again, and
  // when full.
  struct preparedStatements {
    std::uint64_t connection = 0;  // db_.made() when they were prepared
    std::map<std::string, mariadb::statement, std::less<>> bySql;
  };
  static constexpr std::size_t mostPrepared = 64;
  attempt<mariadb::statement*> prepared(std::string sql);

  std::string shownURL_;
  std::string instance_;
  mariadb::connection db_;
  preparedStatements prepared_;  // after db_, so that they go before it
};

template <class F>
auto mariadbStore::retried(std::string_view doing, F once)
    -> std::expected<typename decltype(once())::value_type, std::string> {
  for (int tries = 1;; ++tries) {
    if (auto up = db_.ready(); !up) return std::unexpected(failed("connecting", up.error()));
    auto done = once();
    if (done) {
      if constexpr (std::is_void_v<typename decltype(once())::value_type>) {
        return {};
      } else {
        return std::move(*done);
      }
    }
    const unsigned number = done.error().number;
    const bool collided = number == mariadb::deadlock || number == mariadb::duplicateKey;
    if (!collided || tries == collisionAttempts) {
      return std::unexpected(failed(doing, done.error()));
    }
  }
}

mariadbStore::attempt<std::uint64_t> mariadbStore::run(std::string_view sql,
                                                       std::span<const value> params) {
  auto statement = db_.prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  return statement->run(params);
}

mariadbStore::attempt<std::vector<mariadb::row>> mariadbStore::query(
    std::string_view sql, std::span<const value> params) {
  auto statement = db_.prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  return statement->query(params);
}

mariadbStore::attempt<std::vector<monitorRecord>> mariadbStore::records(
    std::vector<mariadb::row> rows) {
  std::vector<monitorRecord> out;
  out.reserve(rows.size());
  for (const mariadb::row& row : rows) {
    auto record = recordOfRow(row);
    if (!record) return std::unexpected(mariadb::error{0, record.error()});
    out.push_back(std::move(*record));
  }
  return out;
}

std::expected<void, std::string> mariadbStore::migrate() {
  return retried("making the schema", [&]() -> attempt<void> {
    // The database's name is part of the lock's, so that tarnwicks on other databases of the
    // same server do not wait for each other; a lock's name is at most 64 characters.
    auto names = query("SELECT LEFT(CONCAT('tarnwick-schema ', DATABASE()), 64)", {});
    if (!names) return std::unexpected(names.error());
    auto lock = mariadb::namedLock::take(db_, names->front().text(0), std::chrono::seconds(30));
    if (!lock) return std::unexpected(lock.error());
    for (std::string_view sql :
         {"CREATE TABLE IF NOT EXISTS schema_version (id TINYINT UNSIGNED NOT NULL PRIMARY KEY, "
          "version INT NOT NULL) ENGINE=InnoDB",
          "INSERT IGNORE INTO schema_version (id, version) VALUES (1, 0)"}) {
      if (auto done = run(sql, {}); !done) return std::unexpected(done.error());
    }
    auto version = query("SELECT version FROM schema_version WHERE id = 1", {});
    if (!version) return std::unexpected(version.error());
    const std::int64_t found = version->front().integer(0);
    if (found > mariadbSchemaVersion) {
      return std::unexpected(mariadb::error{
          0, fmt::format("schema version {} is newer than this tarnwick's {}: it was written by "
                         "a later release",
                         found, mariadbSchemaVersion)});
    }
    for (auto at = found; at < mariadbSchemaVersion; ++at) {
      for (std::string_view sql : migrations[static_cast<std::size_t>(at)]) {
        if (auto done = run(sql, {}); !done) {
          return std::unexpected(mariadb::error{
              done.error().number,
              fmt::format("migrating to schema version {}: {}", at + 1, done.error().text)});
        }
      }
      const std::array<value, 1> reached{at + 1};
      if (auto set = run("UPDATE schema_version SET version = ? WHERE id = 1", reached); !set) {
        return std::unexpected(set.error());
      }
    }
    return {};
  });
}

std::expected<std::vector<monitorRecord>, std::string> mariadbStore::loadAll() {
  return retried("reading", [&]() -> attempt<std::vector<monitorRecord>> {
    auto rows = query(fmt::format("SELECT {} FROM monitors", recordColumns), {});
    if (!rows) return std::unexpected(rows.error());
    return records(std::move(*rows));
  });
}

mariadbStore::attempt<void> mariadbStore::keep(const std::string& key, const monitorRecord& r,
                                               const std::string& event, bool isNew) {
  const auto columns = columnsOf(r, event);
  const auto values = upsertValues(key, columns);
  const std::string sql = upsertSql(isNew ? rowWrite::insertNew : rowWrite::upsert);
  if (auto done = run(sql, values); !done) return std::unexpected(done.error());
  return {};
}

// The record book's commit, which holds every record of its own: records are written whole
// and removed whoever holds their leases, as one instance alone may.
std::expected<void, std::string> mariadbStore::write(const std::vector<recordWrite>& batch) {
  if (batch.empty()) return {};
  return retried("writing", [&]() -> attempt<void> {
    auto tx = mariadb::transaction::begin(db_);
    if (!tx) return std::unexpected(tx.error());
    for (const recordWrite& w : batch) {
      const std::string key = keyOf(w.monitor);
      if (w.record) {
        if (auto kept = keep(key, *w.record, w.event); !kept) return kept;
      } else {
        const std::array<value, 1> params{mariadb::bytes{key}};
        if (auto done = run("DELETE FROM monitors WHERE monitor_key = ?", params); !done) {
          return std::unexpected(done.error());
        }
      }
    }
    return tx->commit();
  });
}

std::expected<void, std::string> mariadbStore::probe() {
  return retried("writing", [&]() -> attempt<void> {
    const std::array<value, 1> params{millisOf(wallClock::now())};
    auto done = run(
        "INSERT INTO probe (id, at) VALUES (1, ?) ON DUPLICATE KEY UPDATE at = VALUES(at)", params);
    if (!done) return std::unexpected(done.error());
    return {};
  });
}

mariadbStore::attempt<std::vector<monitorRecord>> mariadbStore::leaseDueOnce(
    const leaseRequest& request) {
  const std::int64_t now = millisOf(request.now);
  const std::int64_t settle = request.writeSettle.count();
  auto tx = mariadb::transaction::begin(db_);
  if (!tx) return std::unexpected(tx.error());
  // Rows another instance is leasing at this moment are passed over, not waited for. A write
  // that went out unanswered may still be made by GLPI until the settle has passed since it went
  // out, and its sender may have sent it as late as the end of its lease (or the moment it let
  // the lease go): both are waited out.
  const std::array<value, 5> params{now, now - settle, settle, settle,
                                    static_cast<std::int64_t>(request.most)};
  auto rows = query(fmt::format(R"sql(
SELECT {columns}, monitor_key FROM monitors
WHERE (wants_ticket = 1 OR recovery_ticket IS NOT NULL) AND next_attempt <= ?
  AND lease_until <= {now}
  AND (write_sent_at IS NULL OR (write_sent_at <= ? AND lease_until + ? <= {now}))
ORDER BY GREATEST(next_attempt, COALESCE(write_sent_at + ?, 0)), monitor_key
LIMIT ? FOR UPDATE SKIP LOCKED)sql",
                                fmt::arg("columns", recordColumns), fmt::arg("now", dbNow)),
                    params);
  if (!rows) return std::unexpected(rows.error());
  for (const mariadb::row& row : *rows) {
    const std::array<value, 3> lease{me(), request.leaseFor.count(),
                                     mariadb::bytes{row.text(keyAt)}};
    auto done = run(fmt::format("UPDATE monitors SET leased_by = ?, lease_until = {} + ? WHERE "
                                "monitor_key = ?",
                                dbNow),
                    lease);
    if (!done) return std::unexpected(done.error());
  }
  auto leased = records(std::move(*rows));
  if (!leased) return leased;
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  return leased;
}

std::expected<std::vector<monitorRecord>, std::string> mariadbStore::leaseDue(
    const leaseRequest& request) {
  if (request.most == 0) return {};
  return retried("leasing", [&] { return leaseDueOnce(request); });
}

std::expected<std::vector<std::string>, std::string> mariadbStore::renewLeases(
    const std::vector<std::string>& monitors, std::chrono::milliseconds leaseFor,
    wallClock::time_point) {
  return retried("renewing leases", [&]() -> attempt<std::vector<std::string>> {
    auto tx = mariadb::transaction::begin(db_);
    if (!tx) return std::unexpected(tx.error());
    std::vector<std::string> held;
    for (const std::string& monitor : monitors) {
      const std::string key = keyOf(monitor);
      const std::array<value, 3> renew{leaseFor.count(), mariadb::bytes{key}, me()};
      auto done = run(fmt::format("UPDATE monitors SET lease_until = {now} + ? WHERE monitor_key = "
                                  "? AND leased_by = ? AND lease_until > {now}",
                                  fmt::arg("now", dbNow)),
                      renew);
      if (!done) return std::unexpected(done.error());
      const std::array<value, 2> mine{mariadb::bytes{key}, me()};
      auto rows = query(fmt::format("SELECT monitor FROM monitors WHERE monitor_key = ? AND "
                                    "leased_by = ? AND lease_until > {}",
                                    dbNow),
                        mine);
      if (!rows) return std::unexpected(rows.error());
      if (!rows->empty()) held.push_back(monitor);
    }
    if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
    return held;
  });
}

// A record whose last write went out unanswered keeps the moment it was let go as its lease's
// end: whoever takes it next waits the settle from then, as after a lease run out.
std::expected<void, std::string> mariadbStore::release(const std::string& monitor) {
  return retried("letting a lease go", [&]() -> attempt<void> {
    const std::string key = keyOf(monitor);
    const std::array<value, 2> params{mariadb::bytes{key}, me()};
    auto done = run(fmt::format("UPDATE monitors SET leased_by = NULL, lease_until = "
                                "IF(write_sent_at IS NULL, 0, {}) WHERE monitor_key = ? AND "
                                "leased_by = ?",
                                dbNow),
                    params);
    if (!done) return std::unexpected(done.error());
    return {};
  });
}

std::expected<void, std::string> mariadbStore::forgetIdle(wallClock::time_point receivedBefore) {
  return retried("removing records with nothing left", [&]() -> attempt<void> {
    const auto now = millisOf(wallClock::now());
    const std::array<value, 2> params{now, millisOf(receivedBefore)};
    auto done = run(fmt::format(R"sql(
DELETE FROM monitors
WHERE wants_ticket = 0 AND recovery_ticket IS NULL AND ticket = 0
  AND (reopen_ticket IS NULL OR reopen_until < ?) AND received_at < ? AND lease_until <= {}
LIMIT 1000)sql",
                                dbNow),
                    params);
    if (!done) return std::unexpected(done.error());
    return {};
  });
}

mariadbStore::attempt<void> mariadbStore::renewLease(const std::string& key,
                                                     std::chrono::milliseconds leaseFor) {
  const std::array<value, 2> params{leaseFor.count(), mariadb::bytes{key}};
  auto done = run(
      fmt::format("UPDATE monitors SET lease_until = {} + ? WHERE monitor_key = ?", dbNow), params);
  if (!done) return std::unexpected(done.error());
  return {};
}

std::expected<std::optional<monitorRecord>, std::string> mariadbStore::read(
    const std::string& monitor) {
  return retried("reading", [&]() -> attempt<std::optional<monitorRecord>> {
    const std::string key = keyOf(monitor);
    const std::array<value, 1> params{mariadb::bytes{key}};
    auto rows =
        query(fmt::format("SELECT {} FROM monitors WHERE monitor_key = ?", recordColumns), params);
    if (!rows) return std::unexpected(rows.error());
    auto found = records(std::move(*rows));
    if (!found) return std::unexpected(found.error());
    if (found->empty()) return std::nullopt;
    return std::move(found->front());
  });
}

mariadbStore::attempt<std::optional<mariadbStore::heldRow>> mariadbStore::lockRow(
    const std::string& key) {
  const std::array<value, 1> params{mariadb::bytes{key}};
  auto rows = query(fmt::format("SELECT {}, lease_until > {} FROM monitors WHERE monitor_key = ? "
                                "FOR UPDATE",
                                columnsWithLease(), dbNow),
                    params);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::nullopt;
  const mariadb::row& row = rows->front();
  auto record = recordOfRow(row);
  if (!record) return std::unexpected(mariadb::error{0, record.error()});
  return heldRow{.record = std::move(*record),
                 .leasedBy = row.text(leasedByAt),
                 .leaseLive = row.integer(leaseLiveAt) != 0};
}

mariadbStore::attempt<monitorRecord> mariadbStore::updateOnce(const std::string& monitor,
                                                              const recordChange& change,
                                                              wallClock::time_point now) {
  const std::string key = keyOf(monitor);
  auto tx = mariadb::transaction::begin(db_);
  if (!tx) return std::unexpected(tx.error());
  auto held = lockRow(key);
  if (!held) return std::unexpected(held.error());
  const bool isNew = !*held;
  monitorRecord r = *held ? std::move((*held)->record) : freshRecord(monitor);
  change(r);
  if (fateOf(*held, r, now) == rowFate::remove) {
    if (*held) {
      const std::array<value, 1> params{mariadb::bytes{key}};
      if (auto done = run("DELETE FROM monitors WHERE monitor_key = ?", params); !done) {
        return std::unexpected(done.error());
      }
    }
  } else if (auto kept = keep(key, r, "", isNew); !kept) {
    return std::unexpected(kept.error());
  }
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  return r;
}

// An idle record goes, unless another instance is working it: its holder then finds it and
// writes what its work found out.
mariadbStore::rowFate mariadbStore::fateOf(const std::optional<heldRow>& row,
                                           const monitorRecord& changed,
                                           wallClock::time_point now) const {
  // A record with nothing left goes once no older event can come, unless another instance is
  // working it: its holder then finds it and writes what its work found out.
  const bool heldElsewhere =
      row && !row->leasedBy.empty() && row->leasedBy != instance_ && row->leaseLive;
  return changed.forgettable(now) && !heldElsewhere ? rowFate::remove : rowFate::write;
}

std::expected<monitorRecord, std::string> mariadbStore::update(const std::string& monitor,
                                                               const recordChange& change,
                                                               wallClock::time_point now) {
  return retried("writing", [&] { return updateOnce(monitor, change, now); });
}

mariadbStore::attempt<std::optional<monitorRecord>> mariadbStore::updateLeasedOnce(
    const std::string& monitor, const recordChange& change, wallClock::time_point now,
    std::chrono::milliseconds leaseFor) {
  const std::string key = keyOf(monitor);
  auto tx = mariadb::transaction::begin(db_);
  if (!tx) return std::unexpected(tx.error());
  auto held = lockRow(key);
  if (!held) return std::unexpected(held.error());
  if (!*held || (*held)->leasedBy != instance_ || !(*held)->leaseLive) return std::nullopt;
  monitorRecord r = std::move((*held)->record);
  change(r);
  if (r.forgettable(now)) {
    const std::array<value, 1> params{mariadb::bytes{key}};
    if (auto done = run("DELETE FROM monitors WHERE monitor_key = ?", params); !done) {
      return std::unexpected(done.error());
    }
  } else if (auto kept = keep(key, r, ""); !kept) {
    return std::unexpected(kept.error());
  } else if (auto renewed = renewLease(key, leaseFor); !renewed) {
    return std::unexpected(renewed.error());
  }
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  return r;
}

std::expected<std::optional<monitorRecord>, std::string> mariadbStore::updateLeased(
    const std::string& monitor, const recordChange& change, wallClock::time_point now,
    std::chrono::milliseconds leaseFor) {
  return retried("writing", [&] { return updateLeasedOnce(monitor, change, now, leaseFor); });
}

mariadbStore::attempt<mariadb::statement*> mariadbStore::prepared(std::string sql) {
  if (prepared_.connection != db_.made() || prepared_.bySql.size() >= mostPrepared) {
    prepared_.bySql.clear();
    prepared_.connection = db_.made();
  }
  if (const auto known = prepared_.bySql.find(sql); known != prepared_.bySql.end()) {
    return &known->second;
  }
  auto made = db_.prepare(sql);
  if (!made) return std::unexpected(made.error());
  return &prepared_.bySql.emplace(std::move(sql), std::move(*made)).first->second;
}

// Every row of the group in one statement, in the primary key's order, so that two instances
// whose groups share rows lock them in the same order and wait rather than deadlock.
mariadbStore::attempt<void> mariadbStore::lockRows(groupRows& rows) {
  std::vector<value> keys;
  keys.reserve(rows.size());
  for (const auto& [key, row] : rows) keys.emplace_back(mariadb::bytes{key});
  auto statement = prepared(fmt::format(
      "SELECT {}, lease_until > {}, monitor_key FROM monitors WHERE monitor_key IN ({}) ORDER BY "
      "monitor_key FOR UPDATE",
      columnsWithLease(), dbNow, marksFor(keys.size())));
  if (!statement) return std::unexpected(statement.error());
  auto found = (*statement)->query(keys);
  if (!found) return std::unexpected(found.error());
  for (const mariadb::row& row : *found) {
    auto record = recordOfRow(row);
    if (!record) return std::unexpected(mariadb::error{0, record.error()});
    const auto g = rows.find(row.text(keyAfterLeaseAt));
    if (g == rows.end()) continue;
    g->second.existed = true;
    g->second.now = heldRow{.record = std::move(*record),
                            .leasedBy = row.text(leasedByAt),
                            .leaseLive = row.integer(leaseLiveAt) != 0};
  }
  return {};
}

mariadbStore::attempt<void> mariadbStore::removeRows(const std::vector<std::string>& keys) {
  if (keys.empty()) return {};
  std::vector<value> params;
  params.reserve(keys.size());
  for (const std::string& key : keys) params.emplace_back(mariadb::bytes{key});
  auto statement = prepared(
      fmt::format("DELETE FROM monitors WHERE monitor_key IN ({})", marksFor(keys.size())));
  if (!statement) return std::unexpected(statement.error());
  if (auto done = (*statement)->run(params); !done) return std::unexpected(done.error());
  return {};
}

// The rows to be written `how`: as few statements as statementBytes allows, often one.
mariadbStore::attempt<void> mariadbStore::writeRows(const groupRows& rows, rowWrite how) {
  const auto wanted = [how](const groupRow& g) {
    if (!g.now) return false;
    const bool isNew = !g.existed || g.removed;
    return isNew == (how == rowWrite::insertNew);
  };
  std::vector<std::vector<columnValue>> columns;
  columns.reserve(rows.size());
  std::vector<value> params;
  std::size_t bytes = 0;
  const auto flush = [&]() -> attempt<void> {
    if (columns.empty()) return {};
    auto statement = prepared(upsertSql(how, columns.size()));
    if (!statement) return std::unexpected(statement.error());
    auto done = (*statement)->run(params);
    columns.clear();
    params.clear();
    bytes = 0;
    if (!done) return std::unexpected(done.error());
    return {};
  };
  for (const auto& [key, g] : rows) {
    if (!wanted(g)) continue;
    auto row = columnsOf(g.now->record, "");
    std::size_t rowBytes = 0;
    for (const columnValue& c : row) {
      if (const auto* text = std::get_if<std::string>(&c)) rowBytes += text->size();
    }
    if (bytes + rowBytes > statementBytes || columns.size() == recordStore::mostUpdatesAtOnce) {
      if (auto done = flush(); !done) return done;
    }
    // The values point into the columns they were made of: kept until the statement ran.
    columns.push_back(std::move(row));
    const auto values = upsertValues(key, columns.back());
    params.insert(params.end(), values.begin(), values.end());
    bytes += rowBytes;
  }
  return flush();
}

// Each change taken into its record as the changes before it left the row; the records as
// each change left them.
std::vector<monitorRecord> mariadbStore::applied(std::span<const recordUpdate> changes,
                                                 const std::vector<groupRow*>& rowOf,
                                                 wallClock::time_point now) const {
  std::vector<monitorRecord> out;
  out.reserve(changes.size());
  for (std::size_t i = 0; i < changes.size(); ++i) {
    groupRow& g = *rowOf[i];
    monitorRecord r = g.now ? g.now->record : freshRecord(g.monitor);
    changes[i].change(r);
    if (fateOf(g.now, r, now) == rowFate::remove) {
      g.removed = g.removed || g.now.has_value();
      g.now.reset();
    } else if (g.now) {
      g.now->record = r;
    } else {
      g.now = heldRow{.record = r, .leasedBy = {}, .leaseLive = false};
    }
    out.push_back(std::move(r));
  }
  return out;
}

mariadbStore::attempt<void> mariadbStore::writeGroup(const groupRows& rows) {
  std::vector<std::string> gone;
  for (const auto& [key, g] : rows) {
    if (g.existed && g.removed) gone.push_back(key);
  }
  // Removed first: a row removed and made anew in the group is made as a new one is, without
  // the lease it had.
  if (auto done = removeRows(gone); !done) return done;
  // A row that was not there is made with a plain INSERT: another instance that made it
  // meanwhile makes this fail with a duplicate key, and the group is tried again on its row.
  for (const rowWrite how : {rowWrite::insertNew, rowWrite::upsert}) {
    if (auto done = writeRows(rows, how); !done) return done;
  }
  return {};
}

mariadbStore::attempt<std::vector<monitorRecord>> mariadbStore::updateAllOnce(
    std::span<const recordUpdate> changes, wallClock::time_point now) {
  groupRows rows;
  std::vector<groupRow*> rowOf;
  rowOf.reserve(changes.size());
  for (const recordUpdate& u : changes) {
    const groupRow fresh{
        .monitor = u.monitor, .now = std::nullopt, .existed = false, .removed = false};
    rowOf.push_back(&rows.try_emplace(keyOf(u.monitor), fresh).first->second);
  }
  auto tx = mariadb::transaction::begin(db_);
  if (!tx) return std::unexpected(tx.error());
  if (auto locked = lockRows(rows); !locked) return std::unexpected(locked.error());
  auto out = applied(changes, rowOf, now);
  if (auto written = writeGroup(rows); !written) return std::unexpected(written.error());
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  return out;
}

std::expected<std::vector<monitorRecord>, std::string> mariadbStore::updateAll(
    std::span<const recordUpdate> changes, wallClock::time_point now) {
  return retried("writing", [&] { return updateAllOnce(changes, now); });
}

}  // namespace

std::expected<std::unique_ptr<storeBackend>, std::string> mariadbBackend(
    const std::string& url, const storeOptions& options) {
  auto connect = optionsOf(url);
  if (!connect) return std::unexpected("BRIDGE_STATE: " + connect.error());
  const auto failed = [&](std::string_view doing, const std::string& why) {
    return std::unexpected(fmt::format("state {}: {}: {}", shownState(url), doing, why));
  };
  if (options.instance.size() > 255) {
    return failed("opening", "an instance name is at most 255 bytes");
  }
  if (!options.passwordFile.empty()) {
    auto password = readStatePassword(options.passwordFile);
    if (!password) return std::unexpected(password.error());
    if (!password->warning.empty()) log::line(password->warning);
    connect->password = std::move(password->password);
  }
  auto db = mariadb::connection::open(std::move(*connect));
  if (!db) return failed("connecting", db.error().text);
  auto store = std::make_unique<mariadbStore>(url, options.instance, std::move(*db));
  if (auto migrated = store->migrate(); !migrated) return std::unexpected(migrated.error());
  return store;
}

}  // namespace tarnwick
