#include "stores/rowcodec.hpp"

#include "lib/jsonwrite.hpp"

namespace tarnwick {

std::string recordColumnList() {
  std::string list;
  for (const std::string_view name : recordColumnNames) {
    if (!list.empty()) list += ", ";
    list += name;
  }
  return list;
}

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

std::vector<columnValue> columnsOf(const monitorRecord& r, const std::string& event) {
  const auto flag = [](bool set) { return columnValue{std::int64_t{set}}; };
  const auto optional = [](bool present, auto value) {
    return present ? columnValue{std::move(value)} : columnValue{nullptr};
  };
  std::vector<columnValue> row(recordColumnCount);
  const auto set = [&](column c, columnValue v) {
    row[static_cast<std::size_t>(c)] = std::move(v);
  };
  const auto setOutage = [&](column time, column receivedAt, const std::optional<outageStart>& o) {
    set(time, optional(o.has_value(), o ? o->kumaTime : std::string()));
    set(receivedAt, optional(o.has_value(), o ? millisOf(o->receivedAt) : 0));
  };
  const auto& recovery = r.recovery;
  const auto& solved = r.reopenable;
  set(column::monitor, r.monitor);
  set(column::event, event.empty() ? storedEvent(r.last) : event);
  set(column::receivedAt, millisOf(r.receivedAt));
  set(column::ticket, r.ticket);
  set(column::ticketStatus, r.ticketStatus);
  set(column::wantsTicket, flag(r.wantsTicket));
  set(column::recoveryTicket, optional(recovery.has_value(), recovery ? recovery->ticket : 0));
  set(column::recoveryTime,
      optional(recovery.has_value(), recovery ? recovery->up.Heartbeat.Time : std::string()));
  set(column::noteTried, flag(recovery && recovery->noteTried));
  set(column::noted, flag(recovery && recovery->noted));
  set(column::attempts, std::int64_t{r.attempts});
  set(column::pendingSince, millisOf(r.pendingSince));
  set(column::firstFailure, millisOf(r.firstFailure));
  set(column::nextAttempt, millisOf(r.nextAttempt));
  set(column::lastError, r.lastError);
  set(column::writeSentAt,
      optional(r.writeSentAt.has_value(), r.writeSentAt ? millisOf(*r.writeSentAt) : 0));
  setOutage(column::outageTime, column::outageAt, r.outage);
  set(column::recoveryEvent,
      optional(recovery.has_value(), recovery ? storedEvent(recovery->up) : std::string()));
  setOutage(column::recoveryOutageTime, column::recoveryOutageAt,
            recovery ? recovery->outage : std::nullopt);
  set(column::reopenTicket, optional(solved.has_value(), solved ? solved->ticket : 0));
  set(column::reopenUntil, optional(solved.has_value(), solved ? millisOf(solved->until) : 0));
  set(column::reopenTried,
      optional(solved.has_value(), std::int64_t{solved && solved->reopenTried}));
  set(column::solveTried, flag(recovery && recovery->solveTried));
  set(column::reopenStatus, optional(solved.has_value(), solved ? solved->status : 0));
  set(column::reopenSolvedAt,
      optional(solved.has_value(), solved ? solved->solvedAt : std::string()));
  return row;
}

std::expected<kumaWebhook, std::string> eventFromStore(std::string_view json,
                                                       std::string_view monitor) {
  auto event = decodeKumaWebhook(json);
  if (event) event->Monitor.Name = std::string(monitor);
  return event;
}

}  // namespace tarnwick
