#pragma once
// The ticket operations a monitor's steps ask of GLPI (steps.hpp), as an interface: GLPI's own
// over a session (glpitickets.hpp), or one that holds tickets in memory for a test.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "desk/routing.hpp"

namespace tarnwick {

namespace glpiApi {
inline constexpr std::int64_t ticketStatusSolved = 5;
inline constexpr std::int64_t ticketStatusClosed = 6;
}  // namespace glpiApi

// What GLPI holds of a ticket, as far as tarnwick asks.
struct ticketState {
  bool exists = false;  // false: GLPI no longer has it (purged, or never made)
  std::int64_t status = 0;
  bool deleted = false;  // in GLPI's trash
  std::string solvedAt;  // GLPI's solvedate, "YYYY-MM-DD HH:MM:SS"; empty while not solved

  // Neither solved nor closed, and not thrown away.
  bool isOpen() const {
    return exists && !deleted && status != glpiApi::ticketStatusSolved &&
           status != glpiApi::ticketStatusClosed;
  }
  // "solved", "closed", "deleted" or "gone" for a ticket that is not open.
  std::string_view endState() const {
    if (!exists) return "gone";
    if (deleted) return "deleted";
    return status == glpiApi::ticketStatusClosed ? "closed" : "solved";
  }
};

// How a follow-up is added: as a note, or as GLPI's own reopening of a solved ticket (the status
// it then takes is GLPI's choice: assigned when the ticket has someone assigned, else new).
enum class followupKind { note, reopening };

class ticketDesk {
 public:
  virtual ~ticketDesk() = default;

  // The monitor's not-closed ticket, titled exactly `title`, or 0 when there is none.
  virtual glpiResult<std::int64_t> openTicketFor(std::string_view monitor,
                                                 std::string_view title) = 0;
  // Opens an incident ticket with the routing members given; its ID.
  virtual glpiResult<std::int64_t> createTicket(std::string_view name, std::string_view content,
                                                const ticketRouting& routing) = 0;
  // Adds a follow-up to the ticket. A failure may come after GLPI added it.
  virtual glpiResult<void> followup(std::int64_t ticket, std::string_view content,
                                    followupKind kind) = 0;
  // The texts of the ticket's follow-ups, HTML entities decoded.
  virtual glpiResult<std::vector<std::string>> followupTexts(std::int64_t ticket) = 0;
  virtual glpiResult<ticketState> readTicket(std::int64_t ticket) = 0;
  // Asks GLPI to solve the ticket; what GLPI said in its answer ("" mostly). An answer is no
  // proof: GLPI 10 answers true while its database loses the change, so the caller reads the
  // ticket back.
  virtual glpiResult<std::string> solveTicket(std::int64_t ticket) = 0;

 protected:
  ticketDesk() = default;
  ticketDesk(const ticketDesk&) = default;
  ticketDesk& operator=(const ticketDesk&) = default;
};

}  // namespace tarnwick
