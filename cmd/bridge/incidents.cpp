#include "cmd/bridge/bridge.hpp"

#include <algorithm>
#include <future>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/post.hpp>

#include "lib/log.hpp"

namespace tarnwick {

namespace {

// A recovery makes at most a handful of GLPI requests (each may open a session and be sent
// twice), each bounded by the client's time limit: past this, something is wrong and the
// incident goes on without waiting.
constexpr auto recoveryWaitLimit = std::chrono::seconds(8 * glpiApi::requestTimeLimitSeconds);

}  // namespace

http::response bridge::handleIncident(const kumaWebhook& event) {
  if (stopping) {
    ++refusedWhileStopping;
    return http::textError(http::bhttp::status::service_unavailable, "shutting down");
  }
  const std::lock_guard lock(mu);
  const std::int64_t status = event.Heartbeat.Status;
  if (status != 0 && status != 1) return http::emptyReply(http::bhttp::status::ok);
  const std::string& monitor = event.Monitor.Name;
  // The newest event decides: a pending retry is dropped, before and after waiting for a
  // recovery still running, which may schedule one as it fails.
  retries.cancel(monitor);
  recovering.awaitNone(monitor, recoveryWaitLimit);
  retries.cancel(monitor);
  return status == 0 ? onDown(event) : onUp(event);
}

std::string bridge::shutDown(std::string_view reason,
                             std::chrono::steady_clock::time_point deadline) {
  stopping = true;
  // The incident in progress finishes; those queued behind it are answered at once.
  std::promise<void> drained;
  auto done = drained.get_future();
  boost::asio::post(incidents, [&drained] { drained.set_value(); });
  const bool incidentsDone = done.wait_until(deadline) == std::future_status::ready;
  const std::size_t unfinished = recovering.awaitAll(deadline);
  const std::size_t droppedRetries = retries.pending();
  // A GLPI that does not answer must not hold the exit: the session is ended on a thread of its
  // own and waited for only a little past the deadline.
  auto ended = std::make_shared<std::promise<void>>();
  auto sessionEnded = ended->get_future();
  std::thread([this, ended] {
    glpi.endSession();
    ended->set_value();
  }).detach();
  sessionEnded.wait_until(std::max(deadline, std::chrono::steady_clock::now()) +
                          std::chrono::seconds(2));
  std::string line = fmt::format("tarnwick stopped on {}", reason);
  if (refusedWhileStopping > 0) {
    line += fmt::format(", {} webhooks answered 503", refusedWhileStopping.load());
  }
  if (!incidentsDone) line += ", the incident in progress unfinished";
  if (unfinished > 0) line += fmt::format(", {} recoveries unfinished", unfinished);
  if (droppedRetries > 0) line += fmt::format(", {} retries dropped", droppedRetries);
  return line;
}

bool bridge::stillOpen(const std::string& monitor, std::int64_t ticket) {
  const auto state = glpi.readTicket(ticket);
  if (!state) {
    // GLPI cannot say: keep the ticket rather than open a second one.
    log::linef("ticket check failed: {}", log::value(state.error()));
    return true;
  }
  if (state->isOpen()) return true;
  forget(monitor);
  return false;
}

http::response bridge::onDown(const kumaWebhook& event) {
  const std::string& monitor = event.Monitor.Name;
  // A person may have solved or closed the remembered ticket since: then this is a new outage.
  if (const auto known = open.find(monitor);
      known != open.end() && stillOpen(monitor, known->second)) {
    metrics.incident(incidentOutcome::remembered);
    return http::emptyReply(http::bhttp::status::ok);
  }
  if (openIncident(event)) return http::emptyReply(http::bhttp::status::ok);
  scheduleRetry(event);
  return http::textError(http::bhttp::status::bad_gateway, "glpi error");
}

bool bridge::openIncident(const kumaWebhook& event) {
  const std::string& monitor = event.Monitor.Name;
  auto ticket = glpi.openTicketFor(monitor);
  const bool found = ticket && *ticket != 0;
  if (ticket && !found)
    ticket = glpi.createTicket(ticketTitle(monitor), ticketText(event, statusURL));
  if (!ticket) {
    log::linef("ticket create failed: {}", log::value(ticket.error()));
    metrics.incident(incidentOutcome::failed);
    return false;
  }
  remember(monitor, *ticket);
  metrics.incident(found ? incidentOutcome::reused : incidentOutcome::created);
  log::linef("incident ticket {} for {}", *ticket, log::value(monitor));
  return true;
}

http::response bridge::onUp(const kumaWebhook& event) {
  if (const auto known = open.find(event.Monitor.Name); known != open.end()) {
    startRecovery(
        {.monitor = event.Monitor.Name, .time = event.Heartbeat.Time, .ticket = known->second});
    forget(event.Monitor.Name);
  } else if (!recoverFound(event)) {
    scheduleRetry(event);
  }
  return http::emptyReply(http::bhttp::status::ok);
}

bool bridge::recoverFound(const kumaWebhook& event) {
  // Not remembered (a restart, or a down that failed): recover what GLPI still has open.
  auto found = glpi.openTicketFor(event.Monitor.Name);
  if (!found) {
    log::linef("recovery search failed: {}", log::value(found.error()));
    metrics.incident(incidentOutcome::failed);
    return false;
  }
  if (*found == 0) {
    // Said, so that "nothing to solve" reads apart from a ticket the search missed.
    log::linef("recovery found no open ticket for {}", log::value(event.Monitor.Name));
    metrics.incident(incidentOutcome::nothingToDo);
    return true;
  }
  startRecovery({.monitor = event.Monitor.Name, .time = event.Heartbeat.Time, .ticket = *found});
  return true;
}

void bridge::remember(const std::string& monitor, std::int64_t ticket) {
  open[monitor] = ticket;
  metrics.ticketsRemembered(open.size());
}

void bridge::forget(const std::string& monitor) {
  open.erase(monitor);
  metrics.ticketsRemembered(open.size());
}

}  // namespace tarnwick
