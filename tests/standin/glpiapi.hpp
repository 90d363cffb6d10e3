#pragma once
// The API half of the stand-in: a request goes in, GLPI 10's answer comes out. No sockets here;
// the server in glpistandin.cpp reads requests, applies faults and writes what this returns.

#include <cstdint>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "tests/standin/glpistandin.hpp"

namespace tarnwick::standin {

namespace bhttp = boost::beast::http;
using request = bhttp::request<bhttp::string_body>;
using response = bhttp::response<bhttp::string_body>;

struct apiSettings {
  std::string appToken;  // "" means the API client has none
  std::string userToken;
  std::string baseURL;  // GLPI's url_base_api: location headers and documentation links
};

// A JSON reply with the headers GLPI sends on every answer.
response glpiReply(bhttp::status status, std::string body);

// GLPI 10 keeps text HTML-encoded: '&', '<' and '>' as "&#38;", "&#60;" and "&#62;".
std::string htmlEncoded(std::string_view text);
std::string htmlDecoded(std::string_view text);

class glpiApi {
 public:
  explicit glpiApi(apiSettings settings);

  // `partialSearch`: a search answers only its first row (when it has two or more).
  response answer(const request& req, bool partialSearch);

  void forgetSessions();
  std::int64_t addTicket(std::string_view name, std::string_view content, std::int64_t status);
  bool trashTicket(std::int64_t id);
  std::vector<ticket> tickets() const;      // text decoded
  std::vector<followup> followups() const;  // text decoded

  // The parts of the data a request handler works on; guarded by the lock in answer().
  struct data {
    std::set<std::string> sessions;
    std::vector<ticket> tickets;      // id N at index N-1, text as stored (encoded)
    std::vector<followup> followups;  // the same
    std::mt19937_64 random{std::random_device{}()};
  };

 private:
  apiSettings settings_;
  mutable std::mutex mutex_;
  data data_;
};

}  // namespace tarnwick::standin
