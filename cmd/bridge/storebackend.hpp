#pragma once
// What each kind of record store does: the interface recordStore forwards to, and how each
// kind is opened. Only the store's own files use it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "cmd/bridge/store.hpp"

namespace tarnwick {

class storeBackend {
 public:
  virtual ~storeBackend() = default;

  virtual bool durable() const = 0;
  virtual bool shared() const = 0;
  // The file the store was opened on is no longer there (removed, or another in its place):
  // writes fail until the file made anew holds every record again.
  virtual bool fileGone() const { return false; }
  // Whether the file was made anew since the last ask, so that every record is to be written.
  virtual bool takeMadeAnew() { return false; }
  virtual std::expected<std::vector<monitorRecord>, std::string> loadAll() = 0;
  virtual std::expected<void, std::string> write(const std::vector<recordWrite>& batch) = 0;
  virtual std::expected<void, std::string> probe() = 0;

  virtual std::expected<std::vector<monitorRecord>, std::string> leaseDue(
      const leaseRequest& request) = 0;
  virtual std::expected<std::vector<std::string>, std::string> renewLeases(
      const std::vector<std::string>& monitors, std::chrono::milliseconds leaseFor,
      wallClock::time_point now) = 0;
  virtual std::expected<void, std::string> release(const std::string& monitor) = 0;
  // Where the book does not hold every record, it cannot let them go itself.
  virtual std::expected<void, std::string> forgetIdle(wallClock::time_point) { return {}; }
  virtual std::expected<std::optional<monitorRecord>, std::string> read(
      const std::string& monitor) = 0;
  virtual std::expected<monitorRecord, std::string> update(const std::string& monitor,
                                                           const recordChange& change,
                                                           wallClock::time_point now) = 0;
  virtual std::expected<std::optional<monitorRecord>, std::string> updateLeased(
      const std::string& monitor, const recordChange& change, wallClock::time_point now,
      std::chrono::milliseconds leaseFor) = 0;
  // One change after another, each in a transaction of its own, stopping at the first that
  // fails: a store that one tarnwick alone uses is written in batches, not through this.
  virtual std::expected<std::vector<monitorRecord>, std::string> updateAll(
      std::span<const recordUpdate> changes, wallClock::time_point now) {
    std::vector<monitorRecord> out;
    out.reserve(changes.size());
    for (const recordUpdate& u : changes) {
      auto changed = update(u.monitor, u.change, now);
      if (!changed) return std::unexpected(changed.error());
      out.push_back(std::move(*changed));
    }
    return out;
  }
};

std::unique_ptr<storeBackend> memoryBackend();
std::expected<std::unique_ptr<storeBackend>, std::string> sqliteBackend(const std::string& path);
// `url` is a mariadb:// state setting.
std::expected<std::unique_ptr<storeBackend>, std::string> mariadbBackend(
    const std::string& url, const storeOptions& options);

inline std::int64_t millisOf(wallClock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

inline wallClock::time_point timeOf(std::int64_t millis) {
  return wallClock::time_point(
      std::chrono::duration_cast<wallClock::duration>(std::chrono::milliseconds(millis)));
}

// A record's columns, the same in every database: their names in their order, and the values
// a record gives them. Its event is `event` when already made, else made here.
inline constexpr std::string_view recordColumns =
    "monitor, event, received_at, ticket, ticket_status, wants_ticket, recovery_ticket, "
    "recovery_time, note_tried, noted, attempts, pending_since, first_failure, next_attempt, "
    "last_error, write_sent_at, outage_time, outage_at, recovery_event, recovery_outage_time, "
    "recovery_outage_at, reopen_ticket, reopen_until, reopen_tried, solve_tried, reopen_status, "
    "reopen_solved_at";
inline constexpr int recordColumnCount = 27;

// A monitor's record before any event.
inline monitorRecord freshRecord(const std::string& monitor) {
  monitorRecord r;
  r.monitor = monitor;
  return r;
}

using columnValue = std::variant<std::nullptr_t, std::int64_t, std::string>;
std::vector<columnValue> columnsOf(const monitorRecord& r, const std::string& event);

// A record from a row whose first columns are recordColumns: `Row` reads a column by position,
// from 0, with text(), integer() and isNull().
template <class Row>
std::optional<outageStart> outageOfRow(const Row& s, int at) {
  if (s.isNull(at + 1)) return std::nullopt;
  return outageStart{.kumaTime = std::string(s.text(at)), .receivedAt = timeOf(s.integer(at + 1))};
}

template <class Row>
std::expected<monitorRecord, std::string> recordOfRow(const Row& s) {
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
                              .noted = s.integer(9) != 0,
                              .solveTried = !s.isNull(24) && s.integer(24) != 0};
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
    r.reopenable = solvedTicket{.ticket = s.integer(21),
                                .until = timeOf(s.integer(22)),
                                .reopenTried = s.integer(23) != 0,
                                .status = s.isNull(25) ? 0 : s.integer(25),
                                .solvedAt = s.isNull(26) ? std::string() : std::string(s.text(26))};
  }
  return r;
}

}  // namespace tarnwick
