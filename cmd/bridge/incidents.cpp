// The incident handler's step: what a down means for GLPI.

#include <fmt/format.h>

#include "cmd/bridge/steps.hpp"
#include "cmd/bridge/tickettext.hpp"
#include "lib/log.hpp"

namespace tarnwick {

std::string refusalNote(const glpiError& error, const retryPolicy& retries) {
  return error.kind == failureKind::refused && retries.enabled() ? " (refused: not tried again)"
                                                                 : "";
}

stepResult openTicket(const stepContext& at, const workJob& job) {
  const monitorRecord& r = job.record;
  if (r.ticket != 0) {
    // A person may have solved or closed the remembered ticket since: then this is a new outage.
    const auto state = at.glpi.readTicket(r.ticket);
    if (!state) {
      // GLPI cannot say: keep the ticket rather than open a second one.
      log::linef("ticket check failed: {}", log::value(state.error().text));
      at.metrics.incident(incidentOutcome::remembered);
      return {.failure = std::nullopt, .ticket = r.ticket, .ticketStatus = r.ticketStatus};
    }
    if (state->isOpen()) {
      at.metrics.incident(incidentOutcome::remembered);
      return {.failure = std::nullopt, .ticket = r.ticket, .ticketStatus = state->status};
    }
  }
  auto ticket = at.glpi.openTicketFor(r.monitor);
  const bool found = ticket && *ticket != 0;
  if (ticket && !found) {
    // Kept before it goes: should its answer not come, GLPI may make the ticket all the same,
    // and the next attempt's search waits until it would have.
    const auto sent = [now = wallClock::now()](monitorRecord& live) { live.writeSentAt = now; };
    if (!at.book.progress(job, sent))
      return {.failure = storeRefused, .ticket = 0, .ticketStatus = 0};
    ticket = at.glpi.createTicket(ticketTitle(r.monitor), ticketText(r.last, at.statusURL));
  }
  if (!ticket) {
    log::linef("ticket create failed: {}{}", log::value(ticket.error().text),
               refusalNote(ticket.error(), at.book.retries()));
    at.metrics.incident(incidentOutcome::failed);
    return {.failure = ticket.error(), .ticket = 0, .ticketStatus = 0};
  }
  at.metrics.incident(found ? incidentOutcome::reused : incidentOutcome::created);
  log::linef("incident ticket {} for {}", *ticket, log::value(r.monitor));
  return {.failure = std::nullopt, .ticket = *ticket, .ticketStatus = 0};
}

}  // namespace tarnwick
