#pragma once
// The API half of the stand-in: a request goes in, GLPI's answer comes out. No sockets here;
// the server in glpistandin.cpp reads requests, applies faults and writes what this returns.

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "tests/standin/glpicatalogue.hpp"
#include "tests/standin/glpirelease.hpp"
#include "tests/standin/glpistandin.hpp"

namespace tarnwick::standin {

namespace bhttp = boost::beast::http;
using request = bhttp::request<bhttp::string_body>;
using response = bhttp::response<bhttp::string_body>;

struct apiSettings {
  std::string appToken;  // "" means the API client has none
  std::string userToken;
  std::string baseURL;  // GLPI's url_base_api: location headers and documentation links
  glpiRelease glpi;
};

// A JSON reply with the headers GLPI sends on every answer.
response glpiReply(bhttp::status status, std::string body);

class glpiApi {
 public:
  explicit glpiApi(apiSettings settings);

  // `partialSearch`: a search answers only its first row (when it has two or more).
  response answer(const request& req, bool partialSearch);
  // The same, with every ticket's status and dates as they were before, and `message` as the
  // answer's message.
  response answerLosingStatus(const request& req, std::string_view message);

  void forgetSessions();
  void setDatabaseDown(bool down);
  // GLPI's documented upgrade of a 10 in place: what 10 stored stays as it was.
  void upgradeTo11();
  // Nothing when the release refuses the title.
  std::optional<std::int64_t> addTicket(std::string_view name, std::string_view content,
                                        std::int64_t status);
  bool setTicketStatus(std::int64_t id, std::int64_t status);
  bool trashTicket(std::int64_t id);
  std::expected<std::int64_t, std::string> addItem(std::string_view itemtype,
                                                   const itemFields& fields);
  bool renameTicket(std::int64_t id, std::string_view name);
  std::vector<ticket> tickets() const;      // text as GLPI's pages show it, actors filled in
  std::vector<followup> followups() const;  // the same

  // The parts of the data a request handler works on; guarded by the lock in answer().
  // A Ticket_User or Group_Ticket row.
  struct actorRow {
    std::int64_t id = 0;
    std::int64_t ticketId = 0;
    std::int64_t actorId = 0;  // users_id or groups_id
    std::int64_t type = 1;
  };

  struct data {
    // Each session's token and how many entities there were when it opened: GLPI 11 keeps the
    // entities a session sees from that moment.
    std::map<std::string, std::int64_t> sessions;
    std::vector<ticket> tickets;         // id N at index N-1, text as stored, actors left empty
    std::vector<followup> followups;     // the same
    std::vector<actorRow> ticketUsers;   // id N at index N-1
    std::vector<actorRow> groupTickets;  // the same
    catalogue items;
    bool databaseDown = false;
    std::mt19937_64 random{std::random_device{}()};
  };

 private:
  apiSettings settings_;
  mutable std::mutex mutex_;
  data data_;
};

}  // namespace tarnwick::standin
