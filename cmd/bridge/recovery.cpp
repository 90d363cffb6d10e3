// The recovery step: what an up means for GLPI.

#include <algorithm>

#include <fmt/format.h>

#include "cmd/bridge/steps.hpp"
#include "lib/log.hpp"

namespace tarnwick {

namespace {

std::string recoveryNote(const monitorRecord& r) {
  return fmt::format(
      "RECOVERY: monitor {} back UP at {}. Ticket auto-closing as solved with recovery evidence.",
      r.monitor, r.recovery->upTime);
}

stepResult failed(glpiError error) {
  return {.failure = std::move(error), .ticket = 0, .ticketStatus = 0};
}

stepResult done() {
  return {.failure = std::nullopt, .ticket = 0, .ticketStatus = 0};
}

stepResult solveFailed(const stepContext& at, const glpiError& error) {
  log::linef("solve failed: {}{}", log::value(error.text), refusalNote(error, at.book.retries()));
  at.metrics.recovery(recoveryResult::failed);
  return failed(error);
}

}  // namespace

stepResult recover(const stepContext& at, const workJob& job) {
  monitorRecord r = job.record;
  owedRecovery& owed = *r.recovery;
  if (owed.ticket == 0) {
    // Not remembered (a restart without a state file, or a down that failed): recover what GLPI
    // still has open.
    auto found = at.glpi.openTicketFor(r.monitor);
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
  const auto state = at.glpi.readTicket(owed.ticket);
  if (!state) return solveFailed(at, state.error());
  if (!state->isOpen()) {
    log::linef("recovery skipped: ticket {} for {} is already {}", owed.ticket,
               log::value(r.monitor), state->endState());
    at.metrics.recovery(recoveryResult::skipped);
    return done();
  }

  const std::string note = recoveryNote(r);
  if (!owed.noted && owed.noteTried) {
    // An earlier attempt sent the note and lost GLPI's answer, or tarnwick stopped meanwhile:
    // GLPI may hold it already.
    auto texts = at.glpi.followupTexts(owed.ticket);
    if (!texts) return solveFailed(at, texts.error());
    owed.noted = std::ranges::any_of(
        *texts, [&](const std::string& t) { return t.find(note) != std::string::npos; });
  }
  if (!owed.noted) {
    const auto attempt = [now = wallClock::now()](monitorRecord& live) {
      if (live.recovery) live.recovery->noteTried = true;
      live.writeSentAt = now;
    };
    if (!at.book.progress(job, attempt)) return failed(storeRefused);
    if (auto noted = at.glpi.followup(owed.ticket, note); noted) {
      owed.noted = true;
      at.book.progress(job, [](monitorRecord& live) {
        if (live.recovery) live.recovery->noted = true;
        live.writeSentAt.reset();
      });
    } else if (noted.error().kind == failureKind::passing && at.book.retries().enabled()) {
      // Tried again later, note first: the ticket is not solved without it.
      log::linef("followup failed: {}", log::value(noted.error().text));
      at.metrics.recovery(recoveryResult::failed);
      return failed(noted.error());
    } else {
      log::linef("followup failed (continuing to solve): {}", log::value(noted.error().text));
    }
  }
  if (auto solved = at.glpi.solveTicket(owed.ticket); !solved)
    return solveFailed(at, solved.error());
  at.metrics.recovery(recoveryResult::solved);
  return done();
}

}  // namespace tarnwick
