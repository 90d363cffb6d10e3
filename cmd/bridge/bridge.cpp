#include "cmd/bridge/bridge.hpp"

#include <future>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/post.hpp>

#include "lib/log.hpp"
#include "lib/offload.hpp"

namespace tarnwick {

std::optional<http::response> bridge::admit(const http::requestHead& head) const {
  return admitWebhook(head, webhookToken);
}

http::asio::awaitable<http::response> bridge::handle(http::request req) {
  auto event = decodeKumaWebhook(req.body());
  if (!event) co_return http::textError(http::bhttp::status::bad_request, "bad json");
  metrics.event(event->Heartbeat.Status, !event->Monitor.Name.empty());
  if (event->Monitor.Name.empty()) co_return http::emptyReply(http::bhttp::status::accepted);
  auto work = [this, e = std::move(*event)] { return handleIncident(e); };
  http::response reply = co_await offload(incidents.get_executor(), std::move(work));
  co_return reply;
}

std::string ticketText(const kumaWebhook& e, std::string_view statusURL) {
  return fmt::format(
      "Automated incident from tarnwick (#824).\n"
      "Monitor: {} (type {})\n"
      "URL: {}\n"
      "Status code: {}\n"
      "Message: {}\n"
      "At: {}\n"
      "\n"
      "Source: {} \u2014 work this incident per the incidents-first mandate; see Redmine project "
      "\"Incident Response\".",
      e.Monitor.Name, e.Monitor.Type, e.Monitor.URL, e.Heartbeat.Status, e.Msg, e.Heartbeat.Time,
      statusURL);
}

void recoveriesInFlight::start(const std::string& monitor) {
  const std::lock_guard lock(mu);
  ++running[monitor];
}

void recoveriesInFlight::finish(const std::string& monitor) {
  {
    const std::lock_guard lock(mu);
    if (const auto it = running.find(monitor); it != running.end() && --it->second == 0)
      running.erase(it);
  }
  finished.notify_all();
}

std::size_t recoveriesInFlight::awaitAll(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu);
  finished.wait_until(lock, deadline, [&] { return running.empty(); });
  std::size_t still = 0;
  for (const auto& [monitor, count] : running) still += static_cast<std::size_t>(count);
  return still;
}

bool recoveriesInFlight::awaitNone(const std::string& monitor,
                                   std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(mu);
  return finished.wait_for(lock, limit, [&] { return !running.contains(monitor); });
}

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
    metrics.incident(incidentOutcome::nothingToDo);
    return true;
  }
  startRecovery({.monitor = event.Monitor.Name, .time = event.Heartbeat.Time, .ticket = *found});
  return true;
}

void bridge::startRecovery(recoveryJob job) {
  metrics.incident(incidentOutcome::recovering);
  const std::string monitor = job.monitor;
  onRecoveryThread(monitor, [this, job = std::move(job)]() mutable {
    if (runRecovery(job)) return;
    auto pending = std::make_shared<recoveryJob>(std::move(job));
    retries.begin(pending->monitor, fmt::format("recovery of ticket {}", pending->ticket),
                  [this, pending](std::uint64_t id) {
                    onRecoveryThread(pending->monitor,
                                     [this, pending, id] { retryRecovery(pending, id); });
                  });
  });
}

void bridge::onRecoveryThread(const std::string& monitor, std::function<void()> work) {
  recovering.start(monitor);
  metrics.recoveryStarted();
  boost::asio::post(recoveries, [this, monitor, work = std::move(work)] {
    work();
    metrics.recoveryEnded();
    recovering.finish(monitor);
  });
}

void bridge::remember(const std::string& monitor, std::int64_t ticket) {
  open[monitor] = ticket;
  metrics.ticketsRemembered(open.size());
}

void bridge::forget(const std::string& monitor) {
  open.erase(monitor);
  metrics.ticketsRemembered(open.size());
}

void bridge::scheduleRetry(const kumaWebhook& event) {
  const char* what = event.Heartbeat.Status == 0 ? "down" : "up";
  retries.begin(event.Monitor.Name, what, [this, event](std::uint64_t id) {
    boost::asio::post(incidents, [this, event, id] { retryIncident(event, id); });
  });
}

void bridge::retryIncident(const kumaWebhook& event, std::uint64_t id) {
  if (stopping) return;
  const std::lock_guard lock(mu);
  if (!retries.current(event.Monitor.Name, id)) return;
  // For an up, the recovery it starts may fail and schedule its own retry before `done` below:
  // that retry then has replaced this one, and `done` leaves it be.
  const bool done = event.Heartbeat.Status == 0 ? openIncident(event) : recoverFound(event);
  if (done) {
    retries.done(event.Monitor.Name, id);
  } else {
    retries.failed(event.Monitor.Name, id);
  }
}

void bridge::retryRecovery(const std::shared_ptr<recoveryJob>& job, std::uint64_t id) {
  if (stopping) return;
  if (!retries.current(job->monitor, id)) return;
  if (runRecovery(*job)) {
    retries.done(job->monitor, id);
  } else {
    retries.failed(job->monitor, id);
  }
}

bool bridge::runRecovery(recoveryJob& job) {
  // A person may have solved or closed the ticket meanwhile: a second note, or a closed ticket
  // set back to solved, would be worse than nothing.
  const auto state = glpi.readTicket(job.ticket);
  if (!state) {
    log::linef("solve failed: {}", log::value(state.error()));
    metrics.recovery(recoveryResult::failed);
    return false;
  }
  if (!state->isOpen()) {
    log::linef("recovery skipped: ticket {} for {} is already {}", job.ticket,
               log::value(job.monitor), state->endState());
    metrics.recovery(recoveryResult::skipped);
    return true;
  }
  if (!job.noted) {
    const std::string text = fmt::format(
        "RECOVERY: monitor {} back UP at {}. Ticket auto-closing as solved with recovery "
        "evidence.",
        job.monitor, job.time);
    if (auto noted = glpi.followup(job.ticket, text); !noted) {
      log::linef("followup failed (continuing to solve): {}", log::value(noted.error()));
    } else {
      job.noted = true;
    }
  }
  if (auto solved = glpi.solveTicket(job.ticket); !solved) {
    log::linef("solve failed: {}", log::value(solved.error()));
    metrics.recovery(recoveryResult::failed);
    return false;
  }
  metrics.recovery(recoveryResult::solved);
  return true;
}

}  // namespace tarnwick
