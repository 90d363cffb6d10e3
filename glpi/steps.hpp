#pragma once
// The steps of a monitor's work against GLPI, each done by a worker for one record: what a down
// means for GLPI (incidents.cpp), and what an up means (recovery.cpp). A step logs what GLPI
// did or failed to do, and tells the record book what it found out.

#include <string>

#include "core/metrics.hpp"
#include "core/records.hpp"
#include "desk/rules.hpp"
#include "glpi/ticketdesk.hpp"

namespace tarnwick {

struct stepContext {
  ticketDesk& tickets;  // GLPI's, or a test's
  recordBook& book;
  bridgeMetrics& metrics;
  const ticketRules& rules;  // a ticket's title, text and routing; the recovery note
  upAction onUp = upAction::solve;
  std::chrono::seconds reopenWithin{0};
};

// A down: the remembered ticket, while a person has not solved or closed it; else the ticket
// tarnwick solved for the monitor a short while ago (BRIDGE_REOPEN_WITHIN), reopened; else the
// open ticket with the monitor's title; else a new one.
stepResult openTicket(const stepContext& at, const workJob& job);

// An up: the ended outage's ticket (found by its title when not remembered) gets its recovery
// note, once, and is solved, as BRIDGE_ON_UP says; a ticket a person solved or closed meanwhile
// is left alone.
stepResult recover(const stepContext& at, const workJob& job);

// The first line of the follow-up that reopens a ticket, by which a later attempt finds it.
std::string downAgainLine(const kumaWebhook& down);

// What a step fails with when the state file cannot keep what it must before a write.
inline const glpiError storeRefused{.kind = failureKind::passing,
                                    .text = "state: the write's attempt could not be kept",
                                    .answered = true};

// A write GLPI answered whose effect GLPI's state does not show (GLPI 10 answers true while its
// database loses the change): passing, tried again as GLPI in trouble is. `said` is GLPI's own
// message in its answer, if any.
glpiError unmade(std::string_view write, const ticketState& state, std::string_view said);

// The failure line's tail for a refusal that will not be tried again, when retries are on.
std::string refusalNote(const glpiError& error, const retryPolicy& retries);

}  // namespace tarnwick
