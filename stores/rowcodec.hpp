#pragma once
// A record as every database keeps it: one row of named columns, shared by the SQLite and the
// MariaDB stores. A field of the record is stored by adding its column here, to the names, to
// what a record writes and to what a row reads back; no store reads a column by its position.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/record.hpp"
#include "core/store.hpp"

namespace tarnwick {

// The record's columns, in the order every statement names them.
enum class column : std::size_t {
  monitor,
  event,  // what Kuma last said, less the name, in JSON
  receivedAt,
  ticket,
  ticketStatus,
  wantsTicket,
  recoveryTicket,  // NULL: no recovery owed
  recoveryTime,
  noteTried,
  noted,
  attempts,
  pendingSince,
  firstFailure,
  nextAttempt,
  lastError,
  writeSentAt,  // NULL: no write on its way
  outageTime,
  outageAt,
  recoveryEvent,  // NULL in rows written before the up itself was kept
  recoveryOutageTime,
  recoveryOutageAt,
  reopenTicket,  // NULL: no solved ticket a down may reopen
  reopenUntil,
  reopenTried,
  solveTried,
  reopenStatus,
  reopenSolvedAt,
};
inline constexpr std::size_t recordColumnCount = 27;

inline constexpr std::array<std::string_view, recordColumnCount> recordColumnNames = {
    "monitor",
    "event",
    "received_at",
    "ticket",
    "ticket_status",
    "wants_ticket",
    "recovery_ticket",
    "recovery_time",
    "note_tried",
    "noted",
    "attempts",
    "pending_since",
    "first_failure",
    "next_attempt",
    "last_error",
    "write_sent_at",
    "outage_time",
    "outage_at",
    "recovery_event",
    "recovery_outage_time",
    "recovery_outage_at",
    "reopen_ticket",
    "reopen_until",
    "reopen_tried",
    "solve_tried",
    "reopen_status",
    "reopen_solved_at"};

// A column's place in a row whose first columns are the record's.
constexpr int at(column c) {
  return static_cast<int>(c);
}
constexpr std::string_view nameOf(column c) {
  return recordColumnNames[static_cast<std::size_t>(c)];
}

// "monitor, event, ...": the columns as a statement lists them.
std::string recordColumnList();
inline const std::string recordColumns = recordColumnList();

inline std::int64_t millisOf(wallClock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

inline wallClock::time_point timeOf(std::int64_t millis) {
  return wallClock::time_point(
      std::chrono::duration_cast<wallClock::duration>(std::chrono::milliseconds(millis)));
}

// The values a record gives its columns, in their order. Its event is `event` when already
// made, else made here.
using columnValue = std::variant<std::nullptr_t, std::int64_t, std::string>;
std::vector<columnValue> columnsOf(const monitorRecord& r, const std::string& event);

// A record from a row whose first columns are the record's: `Row` reads a column by its place,
// with text(), integer() and isNull().
template <class Row>
class rowReader {
 public:
  explicit rowReader(const Row& row) : row_(row) {}
  bool isNull(column c) const { return row_.isNull(at(c)); }
  std::int64_t integer(column c) const { return row_.integer(at(c)); }
  std::string text(column c) const { return std::string(row_.text(at(c))); }
  bool flag(column c) const { return !isNull(c) && integer(c) != 0; }
  std::optional<wallClock::time_point> time(column c) const {
    if (isNull(c)) return std::nullopt;
    return timeOf(integer(c));
  }
  std::optional<outageStart> outage(column time, column receivedAt) const {
    if (isNull(receivedAt)) return std::nullopt;
    return outageStart{.kumaTime = text(time), .receivedAt = timeOf(integer(receivedAt))};
  }
  std::expected<kumaWebhook, std::string> event(column c, const std::string& monitor,
                                                std::string_view what) const {
    auto e = eventFromStore(text(c), monitor);
    if (!e) return std::unexpected(fmt::format("monitor {}: {}: {}", monitor, what, e.error()));
    return e;
  }

 private:
  const Row& row_;
};

template <class Row>
std::expected<owedRecovery, std::string> recoveryOfRow(const rowReader<Row>& row,
                                                       const std::string& monitor) {
  owedRecovery owed{.ticket = row.integer(column::recoveryTicket),
                    .up = {},
                    .outage = row.outage(column::recoveryOutageTime, column::recoveryOutageAt),
                    .noteTried = row.flag(column::noteTried),
                    .noted = row.flag(column::noted),
                    .solveTried = row.flag(column::solveTried)};
  if (row.isNull(column::recoveryEvent)) {
    // Written before the up itself was kept: its time is all there is.
    owed.up.Monitor.Name = monitor;
    owed.up.Heartbeat.Status = 1;
    owed.up.Heartbeat.Time = row.text(column::recoveryTime);
    return owed;
  }
  auto up = row.event(column::recoveryEvent, monitor, "recovery event");
  if (!up) return std::unexpected(up.error());
  owed.up = std::move(*up);
  return owed;
}

template <class Row>
std::expected<monitorRecord, std::string> recordOfRow(const Row& s) {
  const rowReader<Row> row(s);
  monitorRecord r;
  r.monitor = row.text(column::monitor);
  auto event = row.event(column::event, r.monitor, "event");
  if (!event) return std::unexpected(event.error());
  r.last = std::move(*event);
  r.receivedAt = timeOf(row.integer(column::receivedAt));
  r.ticket = row.integer(column::ticket);
  r.ticketStatus = row.integer(column::ticketStatus);
  r.wantsTicket = row.flag(column::wantsTicket);
  if (!row.isNull(column::recoveryTicket)) {
    auto owed = recoveryOfRow(row, r.monitor);
    if (!owed) return std::unexpected(owed.error());
    r.recovery = std::move(*owed);
  }
  r.attempts = static_cast<int>(row.integer(column::attempts));
  r.pendingSince = timeOf(row.integer(column::pendingSince));
  r.firstFailure = timeOf(row.integer(column::firstFailure));
  r.nextAttempt = timeOf(row.integer(column::nextAttempt));
  r.lastError = row.text(column::lastError);
  r.writeSentAt = row.time(column::writeSentAt);
  r.outage = row.outage(column::outageTime, column::outageAt);
  if (!row.isNull(column::reopenTicket)) {
    r.reopenable = solvedTicket{
        .ticket = row.integer(column::reopenTicket),
        .until = timeOf(row.integer(column::reopenUntil)),
        .reopenTried = row.flag(column::reopenTried),
        .status = row.isNull(column::reopenStatus) ? 0 : row.integer(column::reopenStatus),
        .solvedAt =
            row.isNull(column::reopenSolvedAt) ? std::string() : row.text(column::reopenSolvedAt)};
  }
  return r;
}

}  // namespace tarnwick
