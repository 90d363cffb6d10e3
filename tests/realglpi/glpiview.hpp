#pragma once
// What a real GLPI holds, read through its own REST API with a session of the suite's own, and
// what a person does there (solve or close a ticket, open one by hand). Nothing here goes
// through tarnwick's GLPI client: the suite judges that client by what GLPI stores.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "lib/httpclient.hpp"

namespace tarnwick::realglpi {

struct glpiSettings {
  std::string url;  // .../apirest.php
  std::string appToken;
  std::string userToken;

  // GLPI_URL, GLPI_APP_TOKEN and GLPI_USER_TOKEN; nothing when one is unset or empty.
  static std::optional<glpiSettings> fromEnvironment();
};

// The value of an environment variable; empty when it is unset.
std::string environmentValue(const char* name);

// The tarnwick the suites run: TARNWICK_BIN when set, else the one built with them.
std::string tarnwickBinary();

// A JSON integer, or one GLPI wrote as text, as a number; 0 for anything else.
std::int64_t numberOf(const boost::json::value& v);

inline constexpr std::int64_t statusNew = 1;
inline constexpr std::int64_t statusSolved = 5;
inline constexpr std::int64_t statusClosed = 6;

struct glpiTicket {
  std::int64_t id = 0;
  std::string title;  // as stored by GLPI 11; GLPI 10's &#38; &#60; &#62; decoded
  std::int64_t status = 0;
  std::string closeDate;  // empty: none
};

// GLPI 10 stores text HTML-encoded (`&` as `&#38;`, `<` as `&#60;`, `>` as `&#62;`); 11 stores it
// as sent. Other text, including a cut entity such as "&#6", is left as it is.
std::string htmlDecoded(std::string_view text);

class glpiView {
 public:
  // Opens a session; the destructor closes it.
  static std::expected<std::unique_ptr<glpiView>, std::string> open(glpiSettings settings);
  ~glpiView();
  glpiView(const glpiView&) = delete;
  glpiView& operator=(const glpiView&) = delete;

  // Every ticket whose stored title contains `text` (letters, digits and '-' only, so that the
  // text reads the same encoded or not and holds no SQL wildcard), by id.
  std::expected<std::vector<glpiTicket>, std::string> ticketsContaining(std::string_view text);
  // The follow-ups' texts, decoded like titles, oldest first.
  std::expected<std::vector<std::string>, std::string> followupsOf(std::int64_t ticket);
  // What a person does in GLPI's form: set the status (solved 5, closed 6).
  std::expected<void, std::string> setStatus(std::int64_t ticket, std::int64_t status);
  // ... or give the ticket another title.
  std::expected<void, std::string> setTitle(std::int64_t ticket, std::string_view title);
  // A ticket opened by hand, as a person would.
  std::expected<std::int64_t, std::string> createTicket(std::string_view title,
                                                        std::string_view content);
  // Any item made as an administrator would (an entity, a category, a group...); its id.
  std::expected<std::int64_t, std::string> createItem(std::string_view itemtype,
                                                      const boost::json::object& input);
  // GET `path` below the API, decoded.
  std::expected<boost::json::value, std::string> read(std::string_view path);

 private:
  explicit glpiView(glpiSettings settings);
  // A change to a ticket's fields, as GLPI's form makes it.
  std::expected<void, std::string> update(std::int64_t ticket, const boost::json::object& input);
  // The decoded JSON reply of a call on the session; a status of 300 or more is an error.
  std::expected<boost::json::value, std::string> call(std::string_view method,
                                                      std::string_view path,
                                                      const boost::json::value* body = nullptr);

  glpiSettings settings_;
  std::string session_;
  http::client client_;
};

}  // namespace tarnwick::realglpi
