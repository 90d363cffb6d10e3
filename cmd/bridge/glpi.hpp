#pragma once
// The one client through which tarnwick talks to GLPI's REST API.
//
// Every request tarnwick sends to GLPI, and what it relies on in the reply:
//
// | operation                   | request                                          | relied on |
// |-----------------------------|--------------------------------------------------|-------------------------|
// | open a session              | GET /initSession, "Authorization: user_token T"  | non-empty
// session_token | | find a monitor's open ticket| GET /search/Ticket?<eight query pairs> | < 300,
// data[i]["2"]     | | create an incident ticket   | POST /Ticket {"input":{content,name,type:1}}
// | < 300, "id"             | | add a follow-up             | POST /Ticket/N/ITILFollowup, else
// /ITILFollowup  | < 300, body unread      | | solve a ticket              | PUT /Ticket/N
// {"input":{"status":5}}             | < 300, body unread      |
//
// Every request carries "App-Token"; all but the session request carry "Session-Token". A
// session is opened only when none is stored or the stored one is 50 minutes old. Any reply of
// 300 or more is the error "METHOD PATH: HTTP STATUS".

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick {

namespace glpiApi {
inline constexpr std::string_view initSessionPath = "/initSession";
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

inline constexpr int sessionLifetimeSeconds = 3000;
inline constexpr int requestTimeLimitSeconds = 20;
}  // namespace glpiApi

struct glpiClient {
  std::string baseURL;    // GLPI_URL, verbatim; request paths are appended to it
  std::string appToken;   // GLPI_APP_TOKEN, the "App-Token" of every request
  std::string userToken;  // GLPI_USER_TOKEN, sent when a session is opened
  bool insecure = false;  // GLPI_INSECURE == "1": no certificate or host name checks
};

// Reads GLPI_URL, GLPI_APP_TOKEN, GLPI_USER_TOKEN and GLPI_INSECURE. Never fails: a missing
// setting shows as an error on the first GLPI request.
glpiClient newGLPI();

}  // namespace tarnwick
