#include "cmd/bridge/recovery.hpp"

#include <functional>
#include <memory>

#include <fmt/format.h>
#include <boost/asio/post.hpp>

#include "cmd/bridge/bridge.hpp"
#include "lib/log.hpp"

namespace tarnwick {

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
