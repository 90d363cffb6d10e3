// The incident handler's step: what a down means for GLPI.

#include <algorithm>

#include <fmt/format.h>

#include "glpi/steps.hpp"
#include "lib/log.hpp"

namespace tarnwick {

std::string refusalNote(const glpiError& error, const retryPolicy& retries) {
  return error.kind == failureKind::refused && retries.enabled() ? " (refused: not tried again)"
                                                                 : "";
}

glpiError unmade(std::string_view write, const ticketState& state, std::string_view said) {
  std::string text = fmt::format(
      "{}: answered, but GLPI shows the ticket {}", write,
      state.isOpen() ? fmt::format("with status {}", state.status) : std::string(state.endState()));
  if (!said.empty()) text += fmt::format(" (GLPI said: {})", said);
  return {.kind = failureKind::passing, .text = std::move(text), .answered = true};
}

std::string downAgainLine(const kumaWebhook& down) {
  return fmt::format("down again: monitor {} at {}", down.Monitor.Name, down.Heartbeat.Time);
}

namespace {

stepResult failed(glpiError error) {
  return {.failure = std::move(error), .ticket = 0, .ticketStatus = 0};
}

stepResult found(std::int64_t ticket, std::int64_t status) {
  return {.failure = std::nullopt, .ticket = ticket, .ticketStatus = status};
}

bool holdsLine(const std::vector<std::string>& texts, std::string_view line) {
  return std::ranges::any_of(texts, [&](const std::string& t) { return t.find(line) != t.npos; });
}

// The ticket tarnwick solved for the monitor a short while ago, reopened by GLPI's own way: a
// follow-up that asks for it. Nothing when the down needs a ticket of its own after all: the
// ticket was closed, or thrown away, or solved again by a person (a reopening clears GLPI's
// solvedate and a solve sets it anew, so a solvedate other than the one tarnwick's solve left
// is not tarnwick's solve), or GLPI kept it solved.
std::optional<stepResult> reopenSolved(const stepContext& at, const workJob& job) {
  const monitorRecord& r = job.record;
  const std::int64_t id = r.reopenable->ticket;
  const std::string monitor = log::value(r.monitor);
  const auto state = at.tickets.readTicket(id);
  if (!state) {
    log::linef("ticket check failed: {}", log::value(state.error().text));
    at.metrics.incident(incidentOutcome::failed);
    return failed(state.error());
  }
  if (state->isOpen()) {
    // Reopened already: by a person, or by an attempt whose answer was lost.
    at.metrics.incident(incidentOutcome::reopened);
    log::linef("incident ticket {} for {} reopened", id, monitor);
    return found(id, state->status);
  }
  if (!state->exists || state->deleted || state->status != glpiApi::ticketStatusSolved) {
    log::linef("ticket {} for {} is {}: not reopened", id, monitor, state->endState());
    return std::nullopt;
  }
  if (state->solvedAt.empty() || state->solvedAt != r.reopenable->solvedAt) {
    log::linef("ticket {} for {} was solved since tarnwick solved it: not reopened", id, monitor);
    return std::nullopt;
  }
  const std::string line = downAgainLine(r.last);
  if (r.reopenable->reopenTried) {
    auto texts = at.tickets.followupTexts(id);
    if (!texts) {
      log::linef("ticket check failed: {}", log::value(texts.error().text));
      at.metrics.incident(incidentOutcome::failed);
      return failed(texts.error());
    }
    if (holdsLine(*texts, line)) {
      log::linef("GLPI kept ticket {} for {} solved when asked to reopen it", id, monitor);
      return std::nullopt;
    }
  }
  const auto sent = [now = wallClock::now()](monitorRecord& live) {
    if (live.reopenable) live.reopenable->reopenTried = true;
    live.writeSentAt = now;
  };
  if (!at.book.progress(job, sent)) return failed(storeRefused);
  const std::string note = line + "\n\n" + at.rules.plan(r.last).text;
  if (auto added = at.tickets.followup(id, note, followupKind::reopening); !added) {
    log::linef("reopen failed: {}{}", log::value(added.error().text),
               refusalNote(added.error(), at.book.retries()));
    at.metrics.incident(incidentOutcome::failed);
    return failed(added.error());
  }
  // Reopened once GLPI's state shows it; the next attempt looks again when it cannot say.
  const auto after = at.tickets.readTicket(id);
  if (!after) {
    log::linef("ticket check failed: {}", log::value(after.error().text));
    at.metrics.incident(incidentOutcome::failed);
    return failed(after.error());
  }
  if (!after->isOpen()) {
    at.metrics.writeUnmade(stateWrite::reopen);
    log::linef("GLPI kept ticket {} for {} solved when asked to reopen it", id, monitor);
    return std::nullopt;
  }
  at.metrics.incident(incidentOutcome::reopened);
  log::linef("incident ticket {} for {} reopened", id, monitor);
  return found(id, after->status);
}

}  // namespace

stepResult openTicket(const stepContext& at, const workJob& job) {
  const monitorRecord& r = job.record;
  if (r.ticket != 0) {
    // A person may have solved or closed the remembered ticket since: then this is a new outage.
    const auto state = at.tickets.readTicket(r.ticket);
    if (!state) {
      // GLPI cannot say: keep the ticket rather than open a second one.
      log::linef("ticket check failed: {}", log::value(state.error().text));
      at.metrics.incident(incidentOutcome::remembered);
      return found(r.ticket, r.ticketStatus);
    }
    if (state->isOpen()) {
      at.metrics.incident(incidentOutcome::remembered);
      return found(r.ticket, state->status);
    }
  } else if (r.mayReopen(r.receivedAt)) {
    if (auto reopened = reopenSolved(at, job)) return std::move(*reopened);
  }
  const ticketPlan plan = at.rules.plan(r.last);
  auto ticket = at.tickets.openTicketFor(r.monitor, plan.title);
  const bool reused = ticket && *ticket != 0;
  if (ticket && !reused) {
    // Kept before it goes: should its answer not come, GLPI may make the ticket all the same,
    // and the next attempt's search waits until it would have.
    const auto sent = [now = wallClock::now()](monitorRecord& live) { live.writeSentAt = now; };
    if (!at.book.progress(job, sent)) return failed(storeRefused);
    for (const std::string& problem : plan.problems) log::line(problem);
    ticket = at.tickets.createTicket(plan.title, plan.text, plan.routing);
  }
  if (!ticket) {
    log::linef("ticket create failed: {}{}", log::value(ticket.error().text),
               refusalNote(ticket.error(), at.book.retries()));
    at.metrics.incident(incidentOutcome::failed);
    return failed(ticket.error());
  }
  at.metrics.incident(reused ? incidentOutcome::reused : incidentOutcome::created);
  log::linef("incident ticket {} for {}", *ticket, log::value(r.monitor));
  return found(*ticket, 0);
}

}  // namespace tarnwick
