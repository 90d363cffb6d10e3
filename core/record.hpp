#pragma once
// One monitor's record: what Kuma last said about it, what GLPI holds for it as far as tarnwick
// knows, and the work that brings GLPI in line, as plain data. Events change records; the
// worker does one step of a record's work at a time and reports back how it went. Everything
// here is pure: no GLPI, no lock, no clock of its own.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "kuma/kumaevent.hpp"

namespace tarnwick {

using wallClock = std::chrono::system_clock;

// How long and how often failed work is tried again.
struct retryPolicy {
  std::chrono::seconds retryFor{0};  // 0: never
  std::string retryForText{};        // as the operator wrote it, for the log
  std::chrono::milliseconds firstDelay{1000};
  std::chrono::milliseconds longestDelay{60000};
  // A write to GLPI that got no answer may still be made: GLPI finishes a request whose client
  // has gone. The next attempt, which looks whether it was, waits this long after it went out.
  std::chrono::milliseconds writeSettle{30000};

  bool enabled() const { return retryFor.count() > 0; }
};

// When an outage began: the heartbeat time of its first down, and when tarnwick got that.
struct outageStart {
  std::string kumaTime;
  wallClock::time_point receivedAt{};

  bool operator==(const outageStart&) const = default;
};

// An up's work: the ticket of the outage that ended, noted and (unless BRIDGE_ON_UP says
// otherwise) solved.
struct owedRecovery {
  std::int64_t ticket = 0;              // 0: not known, to be found by its title
  kumaWebhook up{};                     // the up, for the note
  std::optional<outageStart> outage{};  // the outage it ended, when known
  bool noteTried = false;  // a note went out and may be in GLPI: look before sending another
  bool noted = false;      // the note is in GLPI
  // The solve went out and GLPI may have made it: a solved ticket is then tarnwick's own.
  bool solveTried = false;

  bool operator==(const owedRecovery&) const = default;
};

// A ticket tarnwick solved, which a down that comes soon after reopens instead of opening
// another (BRIDGE_REOPEN_WITHIN), as long as the solve GLPI holds is still tarnwick's own.
struct solvedTicket {
  std::int64_t ticket = 0;
  wallClock::time_point until{};  // a down received later opens a ticket of its own
  bool reopenTried = false;       // the reopening follow-up went out and may be in GLPI
  // As GLPI showed the ticket after tarnwick's solve: its status, and its solvedate, which a
  // person's reopening clears and a person's solve sets anew.
  std::int64_t status = 0;
  std::string solvedAt{};

  bool operator==(const solvedTicket&) const = default;
};

// A record with nothing to do is kept this long after its latest event, rather than let go at
// once, so that an event Kuma sent before that one and that was held up on its way (an instance
// paused, a retrying proxy) is still seen to be the older one.
inline constexpr std::chrono::hours idleKept{1};

// The steps of a record's work; a recovery always comes before a new outage's ticket, so that
// a down right after an up never re-uses the ticket about to be solved.
enum class workStep { recover, openTicket };

// What a step ended with: a failure, tried again when it is passing; or what GLPI holds now.
struct stepResult {
  std::optional<glpiError> failure;
  // openTicket: the outage's ticket; recover: the ticket left open (a recovery that only notes,
  // or does nothing), 0 when it was solved or there was none.
  std::int64_t ticket = 0;
  std::int64_t ticketStatus = 0;
  // recover: the ticket tarnwick solved, while a down may reopen it.
  std::optional<solvedTicket> solved = std::nullopt;
};

// What finishing a step means for the log.
struct stepVerdict {
  enum class what {
    done,        // the step is done
    doneAtLast,  // done after earlier attempts failed: "retry of ... done"
    retrying,    // failed, tried again after `delay`
    givenUp,     // failed, and BRIDGE_RETRY_FOR has run out
    dropped,     // failed, and there are no retries
    refused,     // refused by GLPI: never tried again
  } outcome = what::done;
  std::chrono::milliseconds delay{0};
  std::string work;  // "down", "up", "recovery of ticket 12": what the log calls it
};

struct monitorRecord {
  std::string monitor;

  // What Kuma last said: down or up, with what the ticket text and the note need, and when.
  kumaWebhook last{};
  wallClock::time_point receivedAt{};

  // What GLPI holds, as far as tarnwick knows.
  std::int64_t ticket = 0;                 // the open ticket of the outage now; 0: none known
  std::int64_t ticketStatus = 0;           // its status when last seen; 0: not read
  std::optional<outageStart> outage;       // the outage now, from its first down
  std::optional<solvedTicket> reopenable;  // the last outage's ticket, solved by tarnwick

  // The work that brings GLPI in line with what Kuma last said.
  bool wantsTicket = false;              // a down: the outage's ticket checked, found or made
  std::optional<owedRecovery> recovery;  // an up: the ended outage's ticket noted and solved

  // The attempts at the work pending.
  int attempts = 0;                      // failed so far
  wallClock::time_point pendingSince{};  // since when GLPI is not in line
  wallClock::time_point firstFailure{};  // BRIDGE_RETRY_FOR counts from here
  wallClock::time_point nextAttempt{};   // not before
  std::string lastError;
  // A write (a ticket, a note) went out then and its answer has not come: GLPI may still make
  // it, so no step looks for it before it has settled.
  std::optional<wallClock::time_point> writeSentAt;

  bool operator==(const monitorRecord&) const = default;

  bool inLine() const { return !wantsTicket && !recovery; }
  // In line and holding no ticket: nothing to do, nothing known of GLPI.
  bool idle() const { return inLine() && ticket == 0 && !reopenable; }
  // Idle, and past the time an older event could still come: nothing worth keeping.
  bool forgettable(wallClock::time_point now) const { return idle() && now >= keptUntil(); }
  wallClock::time_point keptUntil() const { return receivedAt + idleKept; }
  // The solved ticket may still be reopened by a down received at `at`.
  bool mayReopen(wallClock::time_point at) const { return reopenable && at <= reopenable->until; }
  // A solved ticket kept past its time is let go; whether there was one to let go.
  bool forgetSolved(wallClock::time_point now);

  // A down or up from Kuma; other statuses are not events of a record. False when Kuma sent it
  // before the latest event the record holds (by the heartbeats' times): it then changes
  // nothing. Events of the same time are taken in the order they come.
  bool take(const kumaWebhook& event, wallClock::time_point now);

  std::optional<workStep> nextStep() const;
  // When the next step may begin: its attempt's time, once a write without an answer settled.
  wallClock::time_point dueAt(const retryPolicy& retries) const;
  // What the log calls the step's work.
  std::string workName(workStep step) const;

  // Takes what a step of this record's work found out and how it ended. The record may have
  // taken events while the step ran: an openTicket step's ticket then goes to the recovery
  // that an up has made owed meanwhile.
  stepVerdict finish(workStep step, const stepResult& result, const retryPolicy& retries,
                     wallClock::time_point now);

 private:
  void workBegins(wallClock::time_point now);
  void dropStep(workStep step);
};

}  // namespace tarnwick
