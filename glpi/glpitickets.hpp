#pragma once
// The ticket operations tarnwick asks of GLPI, over a session (glpisession.hpp).
//
// Every request, and what it relies on in the reply:
// - find a monitor's open ticket: GET /search/Ticket?<eight query pairs>[&range=A-B]; status
//   < 300, an object with "totalcount" and rows with the ticket ID in member "2" and the title
//   in member "1"; later pages only while no row has the exact title; for a title with & < >,
//   a second search for GLPI 10's encoded form when the first finds none;
// - create an incident ticket: POST /Ticket {"input":{"content":..,"name":..,"type":1,...}} with
//   the routing members; status < 300 and the new ID, positive, in "id";
// - add a follow-up: POST /Ticket/N/ITILFollowup, then POST /ITILFollowup only when GLPI refused
//   the first (a 4xx with GLPI's error list, a 404 or a 405), both with
//   {"input":{"content":..,"items_id":N,"itemtype":"Ticket"}} (and "add_reopen":1 to reopen a
//   solved ticket, as GLPI's own form does); status < 300 and a positive "id";
// - read a ticket's state: GET /Ticket/N; an object with "id", "status" and "solvedate", 404
//   when it is gone;
// - read an item a setting names (`tarnwick check`): GET /ITEMTYPE/N, 404 when there is none;
// - read a ticket's follow-ups: GET /Ticket/N/ITILFollowup; a list of objects with "content";
// - solve a ticket: PUT /Ticket/N {"input":{"status":5}}; status < 300 and [{"N":true,...}],
//   whose "message" is passed on: GLPI 10 answers so even when its database lost the change.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "glpi/glpisession.hpp"
#include "glpi/ticketdesk.hpp"

namespace tarnwick {

namespace glpiApi {
inline constexpr std::string_view searchTicketPath = "/search/Ticket?";
inline constexpr std::string_view ticketPath = "/Ticket";
inline constexpr std::string_view itilFollowupPath = "/ITILFollowup";

// GLPI's own numbers.
inline constexpr std::string_view searchOptionTitle = "1";
inline constexpr std::string_view searchOptionID = "2";
inline constexpr std::string_view searchOptionStatus = "12";
inline constexpr std::string_view statusNotOld = "notold";  // neither solved nor closed
inline constexpr std::int64_t ticketTypeIncident = 1;

// A search without a range returns this many rows; later pages are asked for in larger steps,
// up to a bound, while no row carries the exact title.
inline constexpr std::int64_t firstPageRows = 20;
inline constexpr std::int64_t laterPageRows = 100;
inline constexpr std::int64_t searchRowLimit = 1000;
}  // namespace glpiApi

class glpiTickets final : public ticketDesk {
 public:
  // `severalOpen` is told when a search found several open tickets with a monitor's title: a
  // person's copy, or a write GLPI made after tarnwick had stopped waiting for it (held longer
  // than BRIDGE_WRITE_SETTLE).
  explicit glpiTickets(
      glpiSession& session, std::function<void()> severalOpen = [] {});

  glpiResult<std::int64_t> openTicketFor(std::string_view monitor, std::string_view title) override;
  // ... titled "[kuma] " + monitor.
  glpiResult<std::int64_t> openTicketFor(std::string_view monitor);
  glpiResult<std::int64_t> createTicket(std::string_view name, std::string_view content,
                                        const ticketRouting& routing) override;
  // Any failure but GLPI's refusal of the first form is that form's error, and the plain form
  // is not tried: GLPI may hold the note all the same.
  glpiResult<void> followup(std::int64_t ticket, std::string_view content,
                            followupKind kind) override;
  glpiResult<std::vector<std::string>> followupTexts(std::int64_t ticket) override;
  glpiResult<ticketState> readTicket(std::int64_t ticket) override;
  glpiResult<std::string> solveTicket(std::int64_t ticket) override;

  // An item as the API user sees it (GET /ITEMTYPE/N): its reply's body, or nothing when GLPI
  // has no such item for the user (404).
  glpiResult<std::optional<std::string>> readItem(std::string_view itemtype, std::int64_t id);

 private:
  // An exchange whose reply must be a success (below 300): any other is its error.
  glpiResult<http::incoming> succeed(glpiOperation operation, std::string_view method,
                                     std::string_view path, const json::value* body = nullptr);
  // The not-closed ticket titled exactly `title` among those whose title contains `value`.
  glpiResult<std::int64_t> searchTitle(std::string_view monitor, std::string_view title,
                                       std::string_view value);

  glpiSession& session_;
  const std::function<void()> severalOpen_;
};

}  // namespace tarnwick
