#include "core/record.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tarnwick {

namespace {

constexpr std::int64_t downStatus = 0;
constexpr std::int64_t upStatus = 1;

}  // namespace

bool monitorRecord::take(const kumaWebhook& event, wallClock::time_point now) {
  if (compareKumaTimes(event.Heartbeat.Time, last.Heartbeat.Time) == std::strong_ordering::less) {
    return false;
  }
  const bool wasInLine = inLine();
  const auto stepBefore = nextStep();
  last = event;
  receivedAt = now;
  if (event.Heartbeat.Status == downStatus) {
    wantsTicket = true;
    if (!outage) outage = outageStart{.kumaTime = event.Heartbeat.Time, .receivedAt = now};
  } else if (event.Heartbeat.Status == upStatus) {
    // An up drops a down not yet turned into a ticket: the outage it was for is over.
    wantsTicket = false;
    // A recovery already owed keeps what it has done: its note may be in GLPI.
    if (!recovery) {
      recovery = owedRecovery{
          .ticket = ticket, .up = event, .outage = outage, .noteTried = false, .noted = false};
    }
    ticket = 0;
    ticketStatus = 0;
    outage.reset();
  }
  if (inLine()) return true;
  if (wasInLine) pendingSince = now;
  // The newest event is worked on at once, whatever retry its predecessor waited for; work of
  // the same step keeps the count of its failures.
  if (nextStep() == stepBefore) {
    nextAttempt = now;
  } else {
    workBegins(now);
  }
  return true;
}

void monitorRecord::workBegins(wallClock::time_point now) {
  attempts = 0;
  firstFailure = {};
  nextAttempt = now;
  lastError.clear();
}

bool monitorRecord::forgetSolved(wallClock::time_point now) {
  if (!reopenable || now <= reopenable->until) return false;
  reopenable.reset();
  return true;
}

wallClock::time_point monitorRecord::dueAt(const retryPolicy& retries) const {
  if (!writeSentAt) return nextAttempt;
  return std::max(nextAttempt, *writeSentAt + retries.writeSettle);
}

std::optional<workStep> monitorRecord::nextStep() const {
  if (recovery) return workStep::recover;
  if (wantsTicket) return workStep::openTicket;
  return std::nullopt;
}

std::string monitorRecord::workName(workStep step) const {
  if (step == workStep::openTicket) return "down";
  if (recovery && recovery->ticket != 0)
    return fmt::format("recovery of ticket {}", recovery->ticket);
  return "up";
}

void monitorRecord::dropStep(workStep step) {
  if (step == workStep::openTicket) {
    wantsTicket = false;
  } else {
    recovery.reset();
  }
}

stepVerdict monitorRecord::finish(workStep step, const stepResult& result,
                                  const retryPolicy& retries, wallClock::time_point now) {
  stepVerdict verdict{.outcome = stepVerdict::what::done, .delay = {}, .work = workName(step)};
  // An answer, good or bad, settles a write: GLPI has made it or will not.
  if (!result.failure || result.failure->answered) writeSentAt.reset();
  if (!result.failure) {
    if (attempts > 0) verdict.outcome = stepVerdict::what::doneAtLast;
    if (step == workStep::openTicket) {
      // Reopened, or passed over for a ticket of the outage's own.
      reopenable.reset();
      if (recovery) {
        // An up came while the ticket was being checked, found or made: the ticket of the
        // outage it ended is this one, and a down after it waits for that recovery.
        recovery->ticket = result.ticket;
      } else {
        ticket = result.ticket;
        ticketStatus = result.ticketStatus;
        wantsTicket = false;
      }
    } else {
      recovery.reset();
      if (result.solved) {
        reopenable = result.solved;
      } else if (result.ticket != 0 && ticket == 0) {
        // Left open by the recovery: the ticket a down that comes next re-uses.
        ticket = result.ticket;
        ticketStatus = result.ticketStatus;
      }
    }
    workBegins(now);
    return verdict;
  }

  ++attempts;
  lastError = result.failure->text;
  if (attempts == 1) firstFailure = now;
  const auto delay = std::min<std::chrono::milliseconds>(
      retries.firstDelay * (1LL << std::min(attempts - 1, 30)), retries.longestDelay);
  if (result.failure->kind == failureKind::refused) {
    verdict.outcome = stepVerdict::what::refused;
  } else if (!retries.enabled()) {
    verdict.outcome = stepVerdict::what::dropped;
  } else if (now + delay > firstFailure + retries.retryFor) {
    verdict.outcome = stepVerdict::what::givenUp;
  } else {
    verdict.outcome = stepVerdict::what::retrying;
    verdict.delay = delay;
    nextAttempt = now + delay;
    return verdict;
  }
  dropStep(step);
  // What is left, if anything, is work of its own: it starts afresh.
  workBegins(now);
  return verdict;
}

}  // namespace tarnwick
