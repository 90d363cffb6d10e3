#pragma once
// A stand-in for the legacy REST API (apirest.php) of a GLPI 10.0 or 11.0 server, for tests and
// the demo. It keeps sessions, tickets (with where they are routed), follow-ups and the items
// a ticket names (entities, categories, users, groups, request types) in memory, answers the
// requests tarnwick makes the way that real GLPI does (statuses, reply shapes, error arrays, how
// titles are stored and searched, which actors are kept, when a follow-up reopens a ticket),
// records every request as received, can lose its database, and can be told to misbehave for
// the next N requests.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tarnwick::standin {

struct recordedRequest {
  std::uint64_t connection = 0;  // which accepted TCP connection carried it, counted from 1
  std::string method;
  std::string target;                                        // as received, query included
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;
  // The first header of that name (case-insensitive), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

// A user or group on a ticket, as its Ticket_User or Group_Ticket row says.
struct actor {
  std::string itemtype;   // "User" or "Group"
  std::int64_t id = 0;    // users_id or groups_id
  std::int64_t type = 1;  // 1 requester, 2 assigned, 3 observer

  bool operator==(const actor&) const = default;
};

// Dates are GLPI's "YYYY-MM-DD HH:MM:SS" (UTC here); a missing one is GLPI's null.
struct ticket {
  std::int64_t id = 0;
  std::string name;
  std::string content;
  std::int64_t type = 0;
  std::int64_t status = 1;  // 1 new ... 5 solved, 6 closed
  bool deleted = false;     // in GLPI's trash: found only by a search with is_deleted=1
  std::string date{};       // opened
  std::string dateMod{};    // last changed
  std::optional<std::string> solveDate{};  // set on solving or closing, cleared on reopening
  std::optional<std::string> closeDate{};  // set on closing, cleared by any other status
  // Routing as GLPI stored it: a category or request type that does not exist is kept as sent,
  // while an actor that does not exist never gets a row.
  std::int64_t entityId = 0;
  std::int64_t categoryId = 0;
  std::int64_t urgency = 3;
  std::int64_t impact = 3;
  std::int64_t requestTypeId = 1;  // the API user's default: Helpdesk
  std::vector<actor> actors{};     // users, then groups, each in the order GLPI added them
};

struct followup {
  std::int64_t id = 0;
  std::int64_t ticketId = 0;
  std::string content;
};

// A column of an item a ticket can name (Entity, ITILCategory, User, Group, RequestType):
// GLPI's null, a number or text.
using itemValue = std::variant<std::nullptr_t, std::int64_t, std::string>;
using itemFields = std::map<std::string, itemValue, std::less<>>;

// What to do instead of answering normally. Set one behaviour (plus an optional delay).
struct fault {
  std::chrono::milliseconds delay{0};  // wait this long, then go on (alone: answer normally)
  bool hang = false;                   // never answer; the connection stays open until stop
  bool drop = false;                   // close the connection without answering
  int status = 0;                      // answer this status with `body` (JSON content type)
  std::string body{};
  int redirectStatus = 0;  // answer this 3xx with "Location: redirectTo"
  std::string redirectTo{};
  bool gzip = false;           // answer normally, gzip-encoded
  bool partial = false;        // a search answers 206 with a partial range
  bool rejectSession = false;  // 401 ["ERROR_SESSION_TOKEN_INVALID", ...]
  // The request takes effect first, and the fault then bends or loses GLPI's answer to it (with
  // a delay alone: the answer comes late).
  bool handled = false;
  // As GLPI 10 does when its database goes away mid-request: the request is answered as done,
  // with `body` as the answer's "message", and every ticket's status change it made is lost
  // (a follow-up it adds stays).
  bool statusLost = false;
  // Only requests whose method and target (as "PUT /apirest.php/Ticket/1") contain this take
  // the fault, and count towards its `count`; the others pass it by. Empty: every request.
  std::string onlyFor{};
};

struct options {
  // The GLPI release answered as: 10 (10.0.19: text HTML-encoded, titles cut to 255
  // characters, searches ordered by title, HTTP 200 while the database is down) or 11 (11.0.6:
  // text as sent, longer titles refused, searches ordered by id, HTTP 500 then).
  int version = 10;
  std::string appToken{};  // "" means the API client has no app token
  std::string userToken = "user-token";
  bool tls = false;                      // HTTPS with a self-signed certificate made at start
  std::uint16_t port = 0;                // 0: any free loopback port
  std::chrono::milliseconds latency{0};  // added before every answer
  // With tls: a certificate for localhost alone, not for 127.0.0.1, where the stand-in listens.
  bool certificateForLocalhostOnly = false;
  // Also serve the demo's control routes under /_standin/: GET tickets (JSON, routing and
  // actors included), tickets.txt and stats; POST latency?ms=N, forget-sessions, database-down,
  // database-up, ticket-status?id=N&status=S and items (a JSON body {"itemtype":"Group",
  // "fields":{...}}, answered {"id":N}). They are neither recorded nor subject to faults,
  // latency or the database.
  bool controlApi = false;
};

class glpiStandin {
 public:
  explicit glpiStandin(options opts = {});  // throws std::invalid_argument on another version
  ~glpiStandin();                           // stops serving and joins every thread
  glpiStandin(const glpiStandin&) = delete;
  glpiStandin& operator=(const glpiStandin&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT/apirest.php" (https with tls).
  std::string baseURL() const;
  // The PEM file of the self-signed certificate (tls only), valid for localhost and (unless
  // certificateForLocalhostOnly) 127.0.0.1.
  std::string certificateFile() const;

  void script(fault f, int count = 1);  // applies to the next `count` requests, in order
  void forgetSessions();                // every session token is now invalid (401)
  void setLatency(std::chrono::milliseconds latency);

  // While the database is down every API call, initSession included, gets GLPI's HTML error
  // page (10: HTTP 200, 11: HTTP 500) and changes nothing; sessions outlive it.
  void setDatabaseDown(bool down);

  // A 10 upgraded in place to 11 as GLPI documents it: the tickets and sessions stay, text 10
  // stored keeps its encoded form (found only by a search for that form), and from now on the
  // stand-in answers as an upgraded 11.
  void upgradeTo11();

  // What a person does in GLPI's own pages. A ticket is stored by the version's rules; GLPI 11
  // refuses a title over 255 characters, and so does this (std::invalid_argument).
  std::int64_t addTicket(std::string name, std::string content, std::int64_t status = 1);
  // A technician solving (5), closing (6) or reopening it, with GLPI's solve and close dates;
  // false when there is no such ticket or status.
  bool setTicketStatus(std::int64_t id, std::int64_t status);
  bool trashTicket(std::int64_t id);  // false when there is no such ticket
  // What an administrator makes in GLPI's pages: an Entity, ITILCategory, User, Group or
  // RequestType with these columns, every other column as GLPI gives a new item (a group may be
  // assigned, observe and request, a category serves incidents, a user is active). The stand-in
  // starts with what a fresh install has: the root entity 0; users glpi 2 (the API user),
  // post-only 3, tech 4, normal 5 and glpi-system 6; request types Helpdesk 1, E-Mail 2,
  // Phone 3, Direct 4, Written 5 and Other 6; no category and no group. Every user counts as
  // holding a profile on the whole tree. Throws std::invalid_argument for another item type, a
  // column the stand-in does not keep or of the wrong kind, an id, or an entity that does not
  // exist (GLPI refuses that one too).
  std::int64_t addItem(std::string itemtype, itemFields fields);
  // A person editing the title; false when there is no such ticket or the title is refused.
  bool renameTicket(std::int64_t id, std::string_view name);
  // As GLPI's pages show them: text decoded (10), in creation order.
  std::vector<ticket> tickets() const;
  std::vector<followup> followups() const;
  std::vector<followup> followupsOf(std::int64_t ticketId) const;
  std::vector<recordedRequest> requests() const;
  // Requests a fault's delay holds at this moment: arrived, and (unless the fault is `handled`,
  // which carries a request out on arrival) not carried out yet. One leaves the count once it
  // has taken effect, whether its client still waits for the answer or has given up.
  std::size_t heldRequests() const;
  void clearRequests();
  std::uint64_t connectionsAccepted() const;

 private:
  struct state;
  std::unique_ptr<state> state_;
};

}  // namespace tarnwick::standin
