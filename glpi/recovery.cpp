// The recovery step: what an up means for GLPI.

#include <algorithm>

#include <fmt/format.h>

#include "glpi/steps.hpp"
#include "lib/log.hpp"

namespace tarnwick {

namespace {

stepResult failed(glpiError error) {
  return {.failure = std::move(error), .ticket = 0, .ticketStatus = 0};
}

stepResult done() {
  return {.failure = std::nullopt, .ticket = 0, .ticketStatus = 0};
}

// The ticket stays open: a down that comes next re-uses it.
stepResult leftOpen(std::int64_t ticket, std::int64_t status) {
  return {.failure = std::nullopt, .ticket = ticket, .ticketStatus = status};
}

// What a solve GLPI shows leaves for the record: a ticket a down may reopen for a while.
stepResult solvedAs(const stepContext& at, std::int64_t ticket, const ticketState& state) {
  at.metrics.recovery(recoveryResult::solved);
  stepResult result = done();
  if (at.reopenWithin.count() > 0) {
    result.solved = solvedTicket{.ticket = ticket,
                                 .until = wallClock::now() + at.reopenWithin,
                                 .reopenTried = false,
                                 .status = state.status,
                                 .solvedAt = state.solvedAt};
  }
  return result;
}

glpiError goneOnce(std::int64_t ticket) {
  return {
      .kind = failureKind::passing,
      .text = fmt::format("GET /Ticket/{}: GLPI says the ticket is gone; looked at again", ticket),
      .answered = true};
}

stepResult solveFailed(const stepContext& at, const glpiError& error) {
  log::linef("solve failed: {}{}", log::value(error.text), refusalNote(error, at.book.retries()));
  at.metrics.recovery(recoveryResult::failed);
  return failed(error);
}

// The recovery note, once: an earlier attempt's may be in GLPI already. Nothing when it is in,
// or when the note failed and the recovery goes on without it (no retries, or GLPI refused it).
std::optional<stepResult> addNote(const stepContext& at, const workJob& job, owedRecovery& owed) {
  const ticketNote rendered = at.rules.noteFor(owed.up, owed.outage);
  const std::string& note = rendered.text;
  if (!owed.noted && owed.noteTried) {
    // An earlier attempt sent the note and lost GLPI's answer, or tarnwick stopped meanwhile.
    auto texts = at.tickets.followupTexts(owed.ticket);
    if (!texts) return solveFailed(at, texts.error());
    owed.noted = std::ranges::any_of(
        *texts, [&](const std::string& t) { return t.find(note) != std::string::npos; });
  }
  if (owed.noted) return std::nullopt;
  const auto attempt = [now = wallClock::now()](monitorRecord& live) {
    if (live.recovery) live.recovery->noteTried = true;
    live.writeSentAt = now;
  };
  if (!at.book.progress(job, attempt)) return failed(storeRefused);
  for (const std::string& problem : rendered.problems) log::line(problem);
  auto noted = at.tickets.followup(owed.ticket, note, followupKind::note);
  if (noted) {
    owed.noted = true;
    at.book.progress(job, [](monitorRecord& live) {
      if (live.recovery) live.recovery->noted = true;
      live.writeSentAt.reset();
    });
    return std::nullopt;
  }
  const bool willRetry = noted.error().kind == failureKind::passing && at.book.retries().enabled();
  if (willRetry || at.onUp == upAction::note) {
    // Tried again later, note first: the ticket is not solved without it.
    log::linef("followup failed: {}{}", log::value(noted.error().text),
               refusalNote(noted.error(), at.book.retries()));
    at.metrics.recovery(recoveryResult::failed);
    return failed(noted.error());
  }
  log::linef("followup failed (continuing to solve): {}", log::value(noted.error().text));
  return std::nullopt;
}

// The solve is done once GLPI's state shows it: GLPI 10 answers true to a change its database
// then loses.
stepResult solve(const stepContext& at, const workJob& job, std::int64_t ticket) {
  const auto tried = [now = wallClock::now()](monitorRecord& live) {
    if (live.recovery) live.recovery->solveTried = true;
    live.writeSentAt = now;
  };
  if (!at.book.progress(job, tried)) return failed(storeRefused);
  const auto said = at.tickets.solveTicket(ticket);
  if (!said) return solveFailed(at, said.error());
  const auto after = at.tickets.readTicket(ticket);
  if (!after) return solveFailed(at, after.error());
  if (!after->isOpen() && after->exists) return solvedAs(at, ticket, *after);
  at.metrics.writeUnmade(stateWrite::solve);
  return solveFailed(at, unmade(fmt::format("PUT /Ticket/{}", ticket), *after, *said));
}

}  // namespace

stepResult recover(const stepContext& at, const workJob& job) {
  monitorRecord r = job.record;
  owedRecovery& owed = *r.recovery;
  // Left to the people who work the ticket: it stays the monitor's open one.
  if (at.onUp == upAction::nothing) return leftOpen(owed.ticket, 0);
  if (owed.ticket == 0) {
    // Not remembered (a restart without a state file, or a down that failed): recover what GLPI
    // still has open.
    auto found = at.tickets.openTicketFor(r.monitor, at.rules.titleFor(owed.up));
    if (!found) {
      log::linef("recovery search failed: {}{}", log::value(found.error().text),
                 refusalNote(found.error(), at.book.retries()));
      at.metrics.incident(incidentOutcome::failed);
      return failed(found.error());
    }
    if (*found == 0) {
      // Said, so that "nothing to solve" reads apart from a ticket the search missed.
      log::linef("recovery found no open ticket for {}", log::value(r.monitor));
      at.metrics.incident(incidentOutcome::nothingToDo);
      return done();
    }
    owed.ticket = *found;
    at.book.progress(job, [ticket = *found](monitorRecord& live) {
      if (live.recovery && live.recovery->ticket == 0) live.recovery->ticket = ticket;
    });
  }
  if (r.attempts == 0) at.metrics.incident(incidentOutcome::recovering);

  // A person may have solved or closed the ticket meanwhile: a second note, or a closed ticket
  // set back to solved, would be worse than nothing.
  const auto state = at.tickets.readTicket(owed.ticket);
  if (!state) return solveFailed(at, state.error());
  // GLPI 10 says "not found" of a ticket it cannot read while its database goes away: a ticket
  // gone is believed when a later attempt finds it gone too.
  if (!state->exists && r.attempts == 0 && at.book.retries().enabled()) {
    return solveFailed(at, goneOnce(owed.ticket));
  }
  if (!state->isOpen()) {
    // An earlier attempt's solve that GLPI made after all, its answer or read-back lost.
    if (owed.solveTried && state->exists && !state->deleted) {
      return solvedAs(at, owed.ticket, *state);
    }
    log::linef("recovery skipped: ticket {} for {} is already {}", owed.ticket,
               log::value(r.monitor), state->endState());
    at.metrics.recovery(recoveryResult::skipped);
    return done();
  }

  if (auto ended = addNote(at, job, owed)) return std::move(*ended);
  if (at.onUp == upAction::note) {
    at.metrics.recovery(recoveryResult::noted);
    return leftOpen(owed.ticket, state->status);
  }
  return solve(at, job, owed.ticket);
}

}  // namespace tarnwick
