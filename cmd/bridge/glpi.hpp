#pragma once
// The one client through which tarnwick talks to GLPI's REST API.
//
// Every request tarnwick sends to GLPI, and what it relies on in the reply:
// - open a session: GET /initSession with "Authorization: user_token T"; a non-empty
//   session_token, whatever the status;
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
//
// Every request carries "App-Token"; all but the session request carry "Session-Token". A
// session is opened only when none is stored or the stored one is 50 minutes old. Any reply of
// 300 or more is the error "METHOD PATH: HTTP STATUS", followed by " CODE: MESSAGE" (or " CODE")
// when GLPI answered with its error list ["CODE", MESSAGE]. A reply below 300 that is not what
// GLPI sends for the call (GLPI 10 answers every call with an HTML page and 200 while its
// database is away) is the error "METHOD PATH: HTTP STATUS: not GLPI's reply (WHY)", WHY being
// 'page "TITLE"' for an HTML page with a title.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/bridge/failure.hpp"
#include "cmd/bridge/routing.hpp"
#include "cmd/bridge/tickettitle.hpp"
#include "lib/httpclient.hpp"
#include "lib/jsonread.hpp"
#include "lib/jsonwrite.hpp"

namespace tarnwick {

namespace glpiApi {
inline constexpr std::string_view initSessionPath = "/initSession";
inline constexpr std::string_view killSessionPath = "/killSession";
inline constexpr std::string_view searchTicketPath = "/search/Ticket?";
inline constexpr std::string_view ticketPath = "/Ticket";
inline constexpr std::string_view itilFollowupPath = "/ITILFollowup";

// GLPI's own numbers.
inline constexpr std::string_view searchOptionTitle = "1";
inline constexpr std::string_view searchOptionID = "2";
inline constexpr std::string_view searchOptionStatus = "12";
inline constexpr std::string_view statusNotOld = "notold";  // neither solved nor closed
inline constexpr std::int64_t ticketTypeIncident = 1;
inline constexpr std::int64_t ticketStatusSolved = 5;
inline constexpr std::int64_t ticketStatusClosed = 6;

// A search without a range returns this many rows; later pages are asked for in larger steps,
// up to a bound, while no row carries the exact title.
inline constexpr std::int64_t firstPageRows = 20;
inline constexpr std::int64_t laterPageRows = 100;
inline constexpr std::int64_t searchRowLimit = 1000;

inline constexpr int sessionLifetimeSeconds = 3000;
inline constexpr int requestTimeLimitSeconds = 20;
}  // namespace glpiApi

// The GLPI requests tarnwick makes.
enum class glpiOperation { session, search, create, followup, solve, read };

// What GLPI holds of a ticket, as far as tarnwick asks.
struct ticketState {
  bool exists = false;  // false: GLPI no longer has it (purged, or never made)
  std::int64_t status = 0;
  bool deleted = false;  // in GLPI's trash
  std::string solvedAt;  // GLPI's solvedate, "YYYY-MM-DD HH:MM:SS"; empty while not solved

  // Neither solved nor closed, and not thrown away.
  bool isOpen() const;
  // "solved", "closed", "deleted" or "gone" for a ticket that is not open.
  std::string_view endState() const;
};

template <typename T>
using glpiResult = std::expected<T, glpiError>;

// The client through which tarnwick talks to GLPI. Its lock guards only the session; requests
// themselves may run in parallel. Requests that change GLPI (a create, a follow-up, a solve) go
// out on a fresh connection each, so that the transport never sends one twice: libcurl sends a
// request again when a re-used connection closes before any answer, and GLPI may have acted on
// the first.
struct glpiClient {
  using clock = std::chrono::steady_clock;

  glpiClient(std::string baseURL, std::string appToken, std::string userToken,
             http::clientOptions options);

  // The current session token, opening a session first when none is stored or the stored one
  // is 50 minutes old. Other callers wait while a session is being opened.
  glpiResult<std::string> ensureSession();

  // Sends one authenticated request: `path` (query included) is appended to the base URL, a
  // `body` goes as JSON, and a success reply is decoded into `out` when one is given.
  glpiResult<void> doRequest(std::string_view method, std::string_view path,
                             const json::value* body = nullptr,
                             std::optional<json::members> out = std::nullopt);
  // As doRequest, but hands back the reply (status below 300) for the caller to check.
  glpiResult<http::incoming> succeed(std::string_view method, std::string_view path,
                                     const json::value* body = nullptr);

  // The monitor's not-closed ticket, titled exactly `title`, or 0 when there is none.
  glpiResult<std::int64_t> openTicketFor(std::string_view monitor, std::string_view title);
  // ... titled "[kuma] " + monitor.
  glpiResult<std::int64_t> openTicketFor(std::string_view monitor);
  // Opens an incident ticket with the routing members given.
  glpiResult<std::int64_t> createTicket(std::string_view name, std::string_view content,
                                        const ticketRouting& routing = {});
  // How a follow-up is added: as a note, or as GLPI's own reopening of a solved ticket (the
  // status it then takes is GLPI's choice: assigned when the ticket has someone assigned,
  // else new).
  enum class followupKind { note, reopening };
  // Adds a follow-up to the ticket. Any failure but GLPI's refusal of the first form is that
  // form's error, and the plain form is not tried: GLPI may hold the note all the same.
  glpiResult<void> followup(std::int64_t ticket, std::string_view content,
                            followupKind kind = followupKind::note);
  // The texts of the ticket's follow-ups, HTML entities decoded.
  glpiResult<std::vector<std::string>> followupTexts(std::int64_t ticket);
  glpiResult<ticketState> readTicket(std::int64_t ticket);
  // An item as the API user sees it (GET /ITEMTYPE/N): its reply's body, or nothing when GLPI
  // has no such item for the user (404).
  glpiResult<std::optional<std::string>> readItem(std::string_view itemtype, std::int64_t id);
  // Asks GLPI to solve the ticket; what GLPI said in its answer ("" mostly). An answer is no
  // proof: GLPI 10 answers true while its database loses the change, so the caller reads the
  // ticket back.
  glpiResult<std::string> solveTicket(std::int64_t ticket);

  const std::string baseURL;    // GLPI_URL, verbatim; request paths are appended to it
  const std::string appToken;   // GLPI_APP_TOKEN, the "App-Token" of every request
  const std::string userToken;  // GLPI_USER_TOKEN, sent when a session is opened
  http::client httpClient;
  std::function<clock::time_point()> now = clock::now;  // monotonic; tests move it
  // Told of every request: which operation, GLPI's status (0: no answer) and how long it took.
  std::function<void(glpiOperation, long, double)> observe = [](glpiOperation, long, double) {};
  std::function<void()> sessionOpened = [] {};
  // A search found several open tickets with a monitor's title: a person's copy, or a write
  // GLPI made after tarnwick had stopped waiting for it (held longer than BRIDGE_WRITE_SETTLE).
  std::function<void()> severalOpen = [] {};

  // Ends the current session, if any (GET /killSession), so GLPI need not keep it; the answer
  // is not waited on for long and not reported.
  void endSession();

  // Whether GLPI can be used now: the last exchange went well less than 30 s ago, or else a
  // session of the probe's own can be opened (asked at most every 5 s). The probe never takes
  // the session the workers use. The error says why not.
  std::expected<void, std::string> ready();

 private:
  // One authenticated exchange, whatever the reply's status; a 401 is sent once more on a new
  // session.
  glpiResult<http::incoming> exchange(std::string_view method, std::string_view path,
                                      const json::value* body);
  glpiResult<http::incoming> send(std::string_view method, std::string_view path,
                                  const std::string& token, const std::optional<std::string>& body);
  // Forgets `token` when it is still the stored session, so the next caller opens a new one.
  void dropSession(const std::string& token);

  // The not-closed ticket titled exactly `title` among those whose title contains `value`.
  glpiResult<std::int64_t> searchTitle(std::string_view monitor, std::string_view title,
                                       std::string_view value);
  // Asks GLPI for a new session token (GET /initSession).
  glpiResult<std::string> newSession();
  // Opens a new session; `mu` is held.
  glpiResult<std::string> openSession();
  std::expected<http::incoming, std::string> timed(glpiOperation operation,
                                                   const http::outgoing& request);
  // Records how the last exchange with GLPI went; returns `error` for the caller to pass on.
  glpiError failedWith(glpiError error);
  void succeeded();

  std::mutex mu;
  std::string session;
  clock::time_point expires{};

  std::mutex healthMu;
  std::optional<std::string> lastFailure{"no request made yet"};  // nothing: the last went well
  clock::time_point lastGood{};
  clock::time_point lastProbe{};
};

// What the GLPI client's HTTP client is held to: GLPI's time limit per request, and TLS checks
// unless `insecure`.
http::clientOptions glpiClientOptions(bool insecure);

}  // namespace tarnwick
