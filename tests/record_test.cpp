// A monitor's record on its own: what events make of it, which step its work takes next, and
// what finishing a step (well, or failing) leaves behind.

#include <gtest/gtest.h>

#include "core/record.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

const wallClock::time_point t0 = wallClock::time_point(std::chrono::hours(500000));

kumaWebhook event(std::int64_t status, std::string time = "12:00") {
  kumaWebhook e;
  e.Monitor.Name = "db";
  e.Heartbeat.Status = status;
  e.Heartbeat.Time = std::move(time);
  return e;
}
const kumaWebhook down = event(0);
const kumaWebhook up = event(1, "12:05");

stepResult ok(std::int64_t ticket = 0) {
  return {.failure = std::nullopt, .ticket = ticket, .ticketStatus = 1};
}
stepResult failing(failureKind kind = failureKind::passing) {
  return {
      .failure = glpiError{.kind = kind, .text = "GLPI failed"}, .ticket = 0, .ticketStatus = 0};
}

// The recovery an up owes, for the outage whose first down came at t0.
owedRecovery owed(std::int64_t ticket, bool noteTried = false, bool outageKnown = true) {
  std::optional<outageStart> outage;
  if (outageKnown) outage = outageStart{.kumaTime = "12:00", .receivedAt = t0};
  return {.ticket = ticket, .up = up, .outage = outage, .noteTried = noteTried, .noted = false};
}

const retryPolicy hour{.retryFor = 1h, .retryForText = "1h"};
const retryPolicy none{};

monitorRecord fresh() {
  monitorRecord r;
  r.monitor = "db";
  return r;
}

// One table: a record made by a history of events and finished steps, and what it holds after.
TEST(monitorRecords, followTheirEventsAndSteps) {
  struct Case {
    const char* name;
    std::function<void(monitorRecord&)> history;
    std::optional<workStep> next;
    std::int64_t ticket;
    std::optional<owedRecovery> recovery;
  };
  const Case cases[] = {
      {"a down wants a ticket", [](monitorRecord& r) { r.take(down, t0); }, workStep::openTicket, 0,
       std::nullopt},
      {"its ticket found, it is in line",
       [](monitorRecord& r) {
         r.take(down, t0);
         r.finish(workStep::openTicket, ok(7), none, t0);
       },
       std::nullopt, 7, std::nullopt},
      {"an up owes the remembered ticket its recovery",
       [](monitorRecord& r) {
         r.take(down, t0);
         r.finish(workStep::openTicket, ok(7), none, t0);
         r.take(up, t0);
       },
       workStep::recover, 0, owed(7)},
      {"an up for a monitor not remembered finds its ticket first",
       [](monitorRecord& r) { r.take(up, t0); }, workStep::recover, 0, owed(0, false, false)},
      {"an up drops a down still waiting for its ticket",
       [](monitorRecord& r) {
         r.take(down, t0);
         r.take(up, t0);
       },
       workStep::recover, 0, owed(0)},
      {"an up while the ticket is being made: that ticket is recovered",
       [](monitorRecord& r) {
         r.take(down, t0);
         r.take(up, t0);  // the openTicket step was under way
         r.finish(workStep::openTicket, ok(7), none, t0);
       },
       workStep::recover, 0, owed(7)},
      {"down, up, down: the recovery first, then a ticket of the new outage's own",
       [](monitorRecord& r) {
         r.take(down, t0);
         r.finish(workStep::openTicket, ok(7), none, t0);
         r.take(up, t0);
         r.take(down, t0);
       },
       workStep::recover, 0, owed(7)},
      {"... and once recovered, the new outage's ticket",
       [](monitorRecord& r) {
         r.take(down, t0);
         r.finish(workStep::openTicket, ok(7), none, t0);
         r.take(up, t0);
         r.take(down, t0);
         r.finish(workStep::recover, ok(), none, t0);
       },
       workStep::openTicket, 0, std::nullopt},
      {"down, up, down while the known ticket is checked: it is recovered first",
       [](monitorRecord& r) {
         r.take(down, t0);
         r.finish(workStep::openTicket, ok(7), none, t0);
         r.take(down, t0);  // the check of ticket 7 begins
         r.take(up, t0);
         r.take(down, t0);
         r.finish(workStep::openTicket, ok(7), none, t0);
       },
       workStep::recover, 0, owed(7)},
      {"a second up keeps what the recovery owed has done",
       [](monitorRecord& r) {
         r.take(down, t0);
         r.finish(workStep::openTicket, ok(7), none, t0);
         r.take(up, t0);
         r.recovery->noteTried = true;
         r.take(up, t0);
       },
       workStep::recover, 0, owed(7, true)},
      {"a second down re-checks the remembered ticket",
       [](monitorRecord& r) {
         r.take(down, t0);
         r.finish(workStep::openTicket, ok(7), none, t0);
         r.take(down, t0);
       },
       workStep::openTicket, 7, std::nullopt},
      {"a failed down without retries is dropped",
       [](monitorRecord& r) {
         r.take(down, t0);
         r.finish(workStep::openTicket, failing(), none, t0);
       },
       std::nullopt, 0, std::nullopt},
      {"a refused recovery is dropped, even with retries",
       [](monitorRecord& r) {
         r.take(up, t0);
         r.finish(workStep::recover, failing(failureKind::refused), hour, t0);
       },
       std::nullopt, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    monitorRecord r = fresh();
    c.history(r);
    EXPECT_EQ(r.nextStep(), c.next);
    EXPECT_EQ(r.ticket, c.ticket);
    EXPECT_EQ(r.recovery, c.recovery);
    EXPECT_EQ(r.inLine(), !c.next.has_value());
  }
}

TEST(monitorRecords, tryPassingFailuresAgainLaterAndLongerUntilTheyRunOut) {
  monitorRecord r = fresh();
  r.take(down, t0);
  EXPECT_EQ(r.nextAttempt, t0);
  const retryPolicy shortly{.retryFor = 10s, .retryForText = "10s"};
  std::vector<std::chrono::milliseconds> delays;
  auto now = t0;
  for (;;) {
    const stepVerdict v = r.finish(workStep::openTicket, failing(), shortly, now);
    EXPECT_EQ(v.work, "down");
    if (v.outcome != stepVerdict::what::retrying) {
      EXPECT_EQ(v.outcome, stepVerdict::what::givenUp);
      break;
    }
    EXPECT_EQ(r.nextAttempt, now + v.delay);
    delays.push_back(v.delay);
    now = r.nextAttempt;
  }
  EXPECT_EQ(delays, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s}));
  EXPECT_TRUE(r.inLine());
  EXPECT_EQ(r.attempts, 0);

  // Done after failures: the log says so, and the count starts again.
  r.take(down, t0);
  r.finish(workStep::openTicket, failing(), hour, t0);
  EXPECT_EQ(r.lastError, "GLPI failed");
  const stepVerdict done = r.finish(workStep::openTicket, ok(9), hour, t0 + 1s);
  EXPECT_EQ(done.outcome, stepVerdict::what::doneAtLast);
  EXPECT_EQ(r.attempts, 0);
  EXPECT_EQ(r.lastError, "");

  // A new event of the same step is tried at once and keeps counting; another step starts over.
  r.take(up, t0);
  r.finish(workStep::recover, failing(), hour, t0);
  EXPECT_EQ(r.workName(workStep::recover), "recovery of ticket 9");
  r.take(down, t0 + 100ms);
  EXPECT_EQ(r.nextAttempt, t0 + 100ms);
  EXPECT_EQ(r.attempts, 1);
  EXPECT_EQ(r.pendingSince, t0) << "still out of line since the up";
}

// A write whose answer never came may still be made by GLPI: the next look for it waits until it
// has settled, while an answer of any kind settles it at once.
TEST(monitorRecords, waitForAWriteWithoutAnAnswerToSettle) {
  const retryPolicy retries{.retryFor = 1h, .retryForText = "1h", .writeSettle = 30s};
  monitorRecord r = fresh();
  r.take(down, t0);
  r.writeSentAt = t0;
  stepResult lost = failing();
  lost.failure->answered = false;
  r.finish(workStep::openTicket, lost, retries, t0 + 2s);
  EXPECT_EQ(r.nextAttempt, t0 + 3s);
  EXPECT_EQ(r.dueAt(retries), t0 + 30s);

  r.finish(workStep::openTicket, failing(), retries, t0 + 31s);
  EXPECT_FALSE(r.writeSentAt) << "GLPI answered: nothing is on its way";
  EXPECT_EQ(r.dueAt(retries), r.nextAttempt);
}

// What a recovery leaves in GLPI stays in the record: a ticket solved may be reopened by a down
// until its time is up, one left open is the ticket a down re-uses.
TEST(monitorRecords, keepWhatARecoveryLeftInGlpi) {
  monitorRecord r = fresh();
  r.take(down, t0);
  r.finish(workStep::openTicket, ok(7), none, t0);
  r.take(up, t0 + 1min);
  stepResult solved = ok();
  solved.solved = solvedTicket{.ticket = 7, .until = t0 + 10min, .reopenTried = false};
  r.finish(workStep::recover, solved, none, t0 + 1min);
  EXPECT_TRUE(r.inLine());
  EXPECT_FALSE(r.idle()) << "kept while the ticket may be reopened";
  EXPECT_TRUE(r.mayReopen(t0 + 10min));
  EXPECT_FALSE(r.mayReopen(t0 + 10min + 1ms));
  EXPECT_FALSE(r.forgetSolved(t0 + 10min));
  EXPECT_TRUE(r.forgetSolved(t0 + 11min));
  EXPECT_TRUE(r.idle());

  // A down decides what the solved ticket becomes: reopened, or passed over for another.
  r.reopenable = solvedTicket{.ticket = 7, .until = t0 + 10min, .reopenTried = true};
  r.take(down, t0 + 2min);
  EXPECT_EQ(r.outage, (outageStart{.kumaTime = "12:00", .receivedAt = t0 + 2min}));
  r.finish(workStep::openTicket, ok(9), none, t0 + 2min);
  EXPECT_FALSE(r.reopenable);
  EXPECT_EQ(r.ticket, 9);

  // Left open by a recovery that only notes: the next down re-checks that ticket.
  r.take(up, t0 + 3min);
  EXPECT_FALSE(r.outage) << "the outage ended";
  EXPECT_EQ(r.recovery->outage, (outageStart{.kumaTime = "12:00", .receivedAt = t0 + 2min}));
  r.finish(workStep::recover, ok(9), none, t0 + 3min);
  EXPECT_EQ(r.ticket, 9);
  EXPECT_FALSE(r.reopenable);
  r.take(down, t0 + 4min);
  EXPECT_EQ(r.nextStep(), workStep::openTicket);
  EXPECT_EQ(r.ticket, 9);
}

// Kuma's own time orders a monitor's events: one sent before the latest the record holds, held
// up on its way, changes nothing; the same time, or a time Kuma does not write, leaves the order
// in which they came.
TEST(monitorRecords, takeEventsInTheOrderKumaSentThem) {
  const struct {
    const char* held;
    std::int64_t heldStatus;
    const char* next;
    std::int64_t nextStatus;
    bool taken;
  } cases[] = {
      {"2026-03-14 09:26:53.589", 0, "2026-03-14 09:26:50.000", 1, false},
      {"2026-03-14 09:26:53.589", 1, "2026-03-14 09:20:00.000", 0, false},
      {"2026-03-14 09:26:53.589", 0, "2026-03-14 09:26:53.590", 1, true},
      {"2026-03-14 09:26:53.589", 0, "2026-03-14 09:26:53.589", 1, true},
      {"2026-03-14 09:26:53.5", 1, "2026-03-14 09:26:53.500", 0, true},
      {"2026-03-14 09:26:53.5", 1, "2026-03-14 09:26:53.49", 0, false},
      {"2026-03-14 09:26:53.001", 1, "2026-03-14 09:26:53", 0, false},
      {"2026-03-14 09:26:53.999", 1, "2026-03-14 09:26:54", 0, true},
      {"2026-03-14 23:59:59.999", 0, "2026-03-15 00:00:00.000", 1, true},
      {"2026-12-31 23:59:59.999", 1, "2027-01-01 00:00:00.000", 0, true},
      {"2026-03-14 09:26:53.589", 0, "soon", 1, true},
      {"2026-03-14 09:26:53.589", 0, "2026-03-14T09:20:00.000Z", 1, true},
      {"2026-03-14 09:26:53.589", 0, "", 1, true},
      {"earlier", 0, "2026-03-14 09:20:00.000", 1, true},
  };
  for (const auto& c : cases) {
    monitorRecord r = fresh();
    ASSERT_TRUE(r.take(event(c.heldStatus, c.held), t0));
    const monitorRecord before = r;
    EXPECT_EQ(r.take(event(c.nextStatus, c.next), t0 + 1s), c.taken) << c.held << " < " << c.next;
    if (c.taken) {
      EXPECT_EQ(r.last.Heartbeat.Time, c.next);
    } else {
      EXPECT_EQ(r, before) << c.next << " after " << c.held;
    }
  }
}

}  // namespace
}  // namespace tarnwick
