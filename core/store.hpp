#pragma once
// Where the monitor records are kept:
//  - in memory only (BRIDGE_STATE unset): the store keeps nothing, the record book holds all;
//  - in an SQLite database file (BRIDGE_STATE=PATH), written in the WAL journal with a full sync
//    on every commit, so that what a commit returned for survives a crash of tarnwick or of the
//    machine; one tarnwick at a time holds the file;
//  - in a MariaDB database (BRIDGE_STATE=mariadb://USER@HOST[:PORT]/DATABASE), which several
//    tarnwick instances share, each working only the records it holds a lease on.
//
// Leases: an instance takes records whose work is due and that no instance holds, for a while,
// renews them while it works them, and lets them go. Only the holder of a record's lease writes
// what its work found out; an event is taken into a record by any instance at any time. Where
// one tarnwick alone uses the store (memory, SQLite) it holds every lease it asks for.
//
// A store is used by several threads at once: its calls take turns.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/record.hpp"

namespace tarnwick {

// A record to write whole, or, without one, the monitor whose record is to go.
struct recordWrite {
  std::string monitor;
  std::optional<monitorRecord> record;
  std::string event;  // the record's last event as storedEvent makes it, when already made
};

struct storeOptions {
  // BRIDGE_STATE_PASSWORD_FILE: the file holding the MariaDB user's password, read once at the
  // opening; its last newline is not part of it. Empty: no password.
  std::string passwordFile;
  // What this instance's leases are marked with; empty: the host name, the process id and a
  // random number, different at every start.
  std::string instance;
};

// Records whose work is due at `now`, at most `most` of them, leased until now + `leaseFor`.
// A record whose last write went out unanswered is due `writeSettle` after it (retryPolicy).
struct leaseRequest {
  std::size_t most = 1;
  std::chrono::milliseconds leaseFor{30000};
  std::chrono::milliseconds writeSettle{30000};
  wallClock::time_point now{};
};

// Changes a record read from the store; it may be called again, on the record as read again,
// when two instances changed it at once. A record left idle goes from the store.
using recordChange = std::function<void(monitorRecord&)>;

// A change to take into a monitor's record.
struct recordUpdate {
  std::string monitor;
  recordChange change;
};

class storeBackend;

class recordStore {
 public:
  // "" keeps the records in memory; "mariadb://..." is a MariaDB database, whose schema is made
  // or brought to the current one; any other URL is refused (stateSettingOf); anything else is
  // the path of the database file, created (mode 0600) when missing and brought to the current
  // schema. An error never shows a password of the setting.
  static std::expected<recordStore, std::string> open(const std::string& setting,
                                                      storeOptions options = {});
  // Over a backend of the caller's own making: a test's, wrapped around a real one to make its
  // n-th write fail inside the process.
  static recordStore over(std::unique_ptr<storeBackend> backend, std::string instance = "");

  // Whether what is written outlives the process.
  bool durable() const;
  // The state file was removed or replaced while tarnwick ran, and does not yet hold every
  // record again.
  bool fileGone() const;
  // The file was made anew since the last ask: every record is to be written there again.
  bool takeMadeAnew();
  // Whether other instances may use the same records: their work is then done under leases.
  bool shared() const;
  // What this instance's leases are marked with.
  const std::string& instance() const;

  std::expected<std::vector<monitorRecord>, std::string> loadAll();
  // All of the batch in one transaction, or none of it. Leases are left as they are.
  std::expected<void, std::string> write(const std::vector<recordWrite>& batch);
  // A write of nothing that matters, which fails as a real one would.
  std::expected<void, std::string> probe();

  // Leases records whose work is due and that no instance holds (never held, let go, or run
  // out), in one transaction; the records leased, soonest due first.
  std::expected<std::vector<monitorRecord>, std::string> leaseDue(const leaseRequest& request);
  // Holds this instance's leases on `monitors` that have not run out at `now` until now +
  // `leaseFor`; the monitors among them whose leases it holds. A lease on a record the instance
  // no longer works on is left to run out, so that its work is taken up again.
  std::expected<std::vector<std::string>, std::string> renewLeases(
      const std::vector<std::string>& monitors, std::chrono::milliseconds leaseFor,
      wallClock::time_point now);
  // Lets this instance's lease on the record go, when it holds it.
  std::expected<void, std::string> release(const std::string& monitor);
  // Removes records with nothing left (no work, no ticket, no solved ticket a down may still
  // reopen) whose latest event came before `receivedBefore` and that nobody holds, some at a
  // time. A store the record book holds whole (memory, SQLite) leaves that to the book.
  std::expected<void, std::string> forgetIdle(wallClock::time_point receivedBefore);
  // The record as the store holds it now; none when there is none.
  std::expected<std::optional<monitorRecord>, std::string> read(const std::string& monitor);
  // Takes something into the record (a new one when there is none) as the store holds it now,
  // whoever holds its lease, and leaves the lease as it is; the record as changed.
  std::expected<monitorRecord, std::string> update(const std::string& monitor,
                                                   const recordChange& change,
                                                   wallClock::time_point now);
  // Takes each change into its monitor's record as update does, a monitor's changes in their
  // order on its one record; the records as each change left them, in the order given. Where
  // instances share the store, all of it is one transaction, so that it is all written or none
  // of it is; memory and SQLite take the changes one by one (their one tarnwick writes its
  // events in batches, with write). At most mostUpdatesAtOnce changes: the rows of all of them
  // stay locked until the commit.
  std::expected<std::vector<monitorRecord>, std::string> updateAll(
      std::span<const recordUpdate> changes, wallClock::time_point now);
  static constexpr std::size_t mostUpdatesAtOnce = 256;
  // The same, but only while this instance holds the record's lease at `now`: none, and
  // nothing written, when it does not (any more). A record kept is then held for `leaseFor`
  // from now.
  std::expected<std::optional<monitorRecord>, std::string> updateLeased(
      const std::string& monitor, const recordChange& change, wallClock::time_point now,
      std::chrono::milliseconds leaseFor = std::chrono::seconds(30));

  // The schema version this tarnwick writes to a file.
  static constexpr std::int64_t schemaVersion = 4;

  recordStore(recordStore&&) noexcept;
  recordStore& operator=(recordStore&&) noexcept;
  ~recordStore();

 private:
  struct guarded;
  explicit recordStore(std::unique_ptr<storeBackend> backend, std::string instance);
  std::unique_ptr<guarded> state_;
};

// What Kuma said, as the store keeps it: the payload's members that tarnwick reads, in JSON,
// but for the monitor's name, which is the record's key. Read back by the webhook decoder.
std::string storedEvent(const kumaWebhook& event);
std::expected<kumaWebhook, std::string> eventFromStore(std::string_view json,
                                                       std::string_view monitor);

}  // namespace tarnwick
