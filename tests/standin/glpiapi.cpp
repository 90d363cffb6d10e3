#include "tests/standin/glpiapi.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "tests/standin/formquery.hpp"
#include "tests/standin/ticketsearch.hpp"

namespace tarnwick::standin {

namespace {

namespace json = boost::json;
using status = bhttp::status;
using data = glpiApi::data;

constexpr std::string_view apiPrefix = "/apirest.php";
constexpr std::string_view noPermission = "You don't have permission to perform this action.";
// An inclusive row index: 0 to 19 is 20 rows.
constexpr std::int64_t defaultPageEnd = 19;   // the shipped users' list_limit is 20
constexpr std::size_t titleFromContent = 70;  // GLPI names an untitled ticket after its start
constexpr std::string_view sessionAlphabet = "0123456789abcdefghijklmnopqrstuv";
constexpr std::size_t sessionLength = 26;

// An answer in GLPI's error form: ["CODE", message].
struct failure {
  status httpStatus = status::bad_request;
  std::string code = "ERROR";
  // A JSON value rather than a string because updateTicket answers a missing ticket with null.
  json::value message;
  bool documented = false;  // GLPI appends a pointer to its documentation of the code
};

// Callers test the result and hand the failure on with std::unexpected, so the first step that
// fails decides the reply.
template <class T>
using outcome = std::expected<T, failure>;

failure documentedError(std::string code, std::string_view message) {
  return {status::bad_request, std::move(code), json::string(message), true};
}

failure plainError(status httpStatus, std::string code, json::value message) {
  return {httpStatus, std::move(code), std::move(message), false};
}

failure resourceNotFound() {
  return documentedError("ERROR_RESOURCE_NOT_FOUND_NOR_COMMONDBTM",
                         "resource not found or not an instance of CommonDBTM");
}

failure badArray() {
  return documentedError("ERROR_BAD_ARRAY", "input parameter must be an array of objects");
}

// What the handlers know about one request. It refers to the request rather than copying it, so it
// must not outlive it. The body is filled in by dispatch and entitiesSeen by checkSession; until
// then they hold null and 0.
struct call {
  const request& req;
  std::vector<std::string> path;  // below /apirest.php, decoded, never empty
  formFields query;
  bool partialSearch = false;
  json::value body;               // null when nothing was sent as JSON
  std::int64_t entitiesSeen = 0;  // of the session: how many entities there were when it opened
};

// Beyond what the stand-in models: said plainly, so a test cannot mistake it for GLPI's word.
failure unsupported(const call& c) {
  return plainError(
      status::not_implemented, "ERROR_STANDIN_UNSUPPORTED",
      json::string("the GLPI stand-in does not serve " + std::string(c.req.method_string()) + " " +
                   std::string(c.req.target())));
}

response errorReply(const apiSettings& settings, const failure& f) {
  json::value message = f.message;
  // Only text can take the pointer. With the code ERROR, the message ends in the base URL followed
  // by "/#ERROR", while a null message goes out as null.
  if (f.documented && message.is_string()) {
    message =
        json::string(std::string(message.get_string()) +
                     "; view documentation in your browser at " + settings.baseURL + "/#" + f.code);
  }
  return glpiReply(f.httpStatus, json::serialize(json::array{json::string(f.code), message}));
}

response pageReply(status httpStatus, std::string_view html) {
  response res{httpStatus, 11};
  res.set(bhttp::field::content_type, "text/html; charset=UTF-8");
  res.body() = std::string(html);
  return res;
}

// GLPI connects to its database before it looks at the request, so without one every call,
// whatever its body or tokens, gets its HTML error page: GLPI 10 with HTTP 200, 11 with 500.
response databaseDownPage(const glpiRelease& glpi) {
  const bool ten = glpi.major == 10;
  response res = pageReply(
      ten ? status::ok : status::internal_server_error,
      fmt::format("<!DOCTYPE html>\n<html lang=\"en\">\n<head><title>{} - GLPI</title></head>\n"
                  "<body><main><p>{} to the SQL server could not be established. Please check "
                  "your configuration.</p></main></body>\n</html>\n",
                  ten ? "Mysql Error" : "Error", ten ? "A link" : "The connection"));
  res.set(bhttp::field::cache_control, "no-store, no-cache, must-revalidate");
  res.set(bhttp::field::expires, "Mon, 26 Jul 1997 05:00:00 GMT");
  return res;
}

// A browser's preflight request does not carry the values of the custom headers it asks about, so
// answer() sends this before any token is checked.
response corsPreflight() {
  response res = glpiReply(status::ok, "");
  res.set("Access-Control-Allow-Origin", "*");
  res.set("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
  res.set("Access-Control-Allow-Headers",
          "origin, content-type, accept, session-token, authorization, app-token");
  return res;
}

// ---- reading requests ----

bool truthy(const json::value& v) {
  // Follows PHP's conversion to a boolean, in which an empty array is false but an empty object is
  // true.
  switch (v.kind()) {
    case json::kind::null:
      return false;
    case json::kind::bool_:
      return v.get_bool();
    case json::kind::int64:
      return v.get_int64() != 0;
    case json::kind::uint64:
      return v.get_uint64() != 0;
    case json::kind::double_:
      return v.get_double() != 0;
    case json::kind::string:
      // Only the exact string "0" counts as false besides the empty one; "0.0" and "00" are true.
      return !v.get_string().empty() && v.get_string() != "0";
    case json::kind::array:
      return !v.get_array().empty();
    case json::kind::object:
      return true;
  }
  return false;
}

bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

// GLPI reads a body as JSON when the type says so or is not given, and ignores any other.
outcome<json::value> bodyOf(const request& req) {
  const std::string_view body = req.body();
  // Tested before the method, so a GET whose body is nothing but blanks or line ends still passes.
  if (blank(body)) return json::value(nullptr);
  if (req.method() == bhttp::verb::get) {
    return std::unexpected(documentedError("ERROR_JSON_PAYLOAD_FORBIDDEN",
                                           "GET Request should not have json payload (http body)"));
  }
  const std::string_view type = req[bhttp::field::content_type];
  // A search within the header rather than a comparison, so "application/json; charset=utf-8"
  // counts as JSON too.
  if (!type.empty() && type.find("application/json") == std::string_view::npos) {
    return json::value(nullptr);
  }
  boost::system::error_code ec;
  json::value parsed = json::parse(body, ec);
  // Well-formed JSON is refused as well when PHP would take it for false: null, 0, "" or []. An
  // empty object passes here and is refused by inputOf when a handler needs its "input".
  if (ec || !truthy(parsed)) {
    return std::unexpected(
        documentedError("ERROR_JSON_PAYLOAD_INVALID", "JSON payload seems not valid"));
  }
  return parsed;
}

// A parameter from its header or, as GLPI also allows, from the query string.
std::string sentParameter(const call& c, std::string_view header, std::string_view queryName) {
  // A header that is present wins even when its value is empty; the query string is then not
  // consulted.
  if (const auto found = c.req.find(header); found != c.req.end())
    return std::string(found->value());
  return fieldValue(c.query, queryName).value_or("");
}

// Accepts digits alone, so a sign, a blank or an empty text gives nothing. "007" reads as 7, and a
// number beyond the 64-bit range, such as 9223372036854775808, is refused by from_chars instead of
// wrapping round.
std::optional<std::int64_t> digitsValue(std::string_view text) {
  std::int64_t value = 0;
  if (!allDigits(text)) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// An id as PHP reads one loosely: a JSON integer or a string of digits.
std::optional<std::int64_t> idOf(const json::value* v) {
  // A null pointer stands for an absent key, so callers can pass the result of if_contains
  // straight in. Booleans, fractions, lists and objects give nothing, which most callers replace
  // with a default.
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64() && v->get_uint64() <= std::numeric_limits<std::int64_t>::max()) {
    return static_cast<std::int64_t>(v->get_uint64());
  }
  if (const auto* text = v->if_string()) return digitsValue(*text);
  return std::nullopt;
}

// Reads an absent key and an explicit null alike as empty text, so a required field fails the same
// way for both. Other values are written as JSON: the number 12 becomes "12".
std::string textOf(const json::object& fields, std::string_view key) {
  const json::value* v = fields.if_contains(key);
  if (v == nullptr || v->is_null()) return {};
  if (const auto* text = v->if_string()) return std::string(*text);
  return json::serialize(*v);
}

outcome<json::object> inputOf(const call& c) {
  // if_object gives null when no JSON object was sent, so a call without a body ends in the same
  // badArray answer as one without "input".
  const json::object* body = c.body.if_object();
  const json::value* input = body != nullptr ? body->if_contains("input") : nullptr;
  // GLPI also takes a list of objects and answers item by item. Nothing here sends one, so a
  // list is refused like any other input that is not an object.
  if (input == nullptr || !input->is_object()) return std::unexpected(badArray());
  return input->get_object();
}

// ---- sessions ----

outcome<void> checkAppToken(const apiSettings& settings, const call& c) {
  const std::string sent = sentParameter(c, "App-Token", "app_token");
  // The match is tested before emptiness, so settings that hold an empty app token accept a call
  // that sends none.
  if (sent == settings.appToken) return {};
  if (sent.empty()) {
    return std::unexpected(
        documentedError("ERROR_APP_TOKEN_PARAMETERS_MISSING", "missing parameter app_token"));
  }
  return std::unexpected(
      documentedError("ERROR_WRONG_APP_TOKEN_PARAMETER", "parameter app_token seems wrong"));
}

// Takes the call by mutable reference because it also records how many entities the session may
// see. It has to run before seesEntity is asked anything, since the count is 0 until then.
outcome<void> checkSession(const data& d, call& c) {
  const std::string token = sentParameter(c, "Session-Token", "session_token");
  if (token.empty()) {
    return std::unexpected(documentedError("ERROR_SESSION_TOKEN_MISSING",
                                           "parameter session_token is missing or empty"));
  }
  const auto session = d.sessions.find(token);
  if (session == d.sessions.end()) {
    return std::unexpected(plainError(status::unauthorized, "ERROR_SESSION_TOKEN_INVALID",
                                      "session_token seems invalid"));
  }
  c.entitiesSeen = session->second;
  return {};
}

// GLPI splits "Authorization: user_token X" on single blanks and takes the second piece, so
// "user_token  X" (two blanks) carries an empty token.
std::string userTokenOf(const call& c) {
  const std::string_view header = c.req[bhttp::field::authorization];
  if (header.find("user_token") == std::string_view::npos) {
    return fieldValue(c.query, "user_token").value_or("");
  }
  // For "user_token abc def" the first blank is at 10, the rest is "abc def", and the cut at its
  // blank leaves "abc". With two blanks in a row the rest starts with a blank and the cut leaves
  // nothing.
  const std::size_t blankAt = header.find(' ');
  if (blankAt == std::string_view::npos) return {};
  const std::string_view rest = header.substr(blankAt + 1);
  return std::string(rest.substr(0, rest.find(' ')));
}

// Decides only which error initSession gives when there is no user token; the credentials
// themselves are not examined. "Basic " is 6 characters long, so a longer header has something
// after it.
bool sentCredentials(const call& c) {
  const std::string_view header = c.req[bhttp::field::authorization];
  if (header.starts_with("Basic ") && header.size() > 6) return true;
  return !fieldValue(c.query, "login").value_or("").empty() &&
         !fieldValue(c.query, "password").value_or("").empty();
}

std::string newSessionToken(std::mt19937_64& random) {
  // The distribution includes its upper bound, hence the size less one: an index from 0 to 31 for
  // the 32 characters.
  std::uniform_int_distribution<std::size_t> pick(0, sessionAlphabet.size() - 1);
  std::string token(sessionLength, '0');
  for (char& c : token) c = sessionAlphabet[pick(random)];
  return token;
}

outcome<response> initSession(const apiSettings& settings, data& d, const call& c) {
  const std::string userToken = userTokenOf(c);
  if (userToken.empty()) {
    if (sentCredentials(c)) {
      return std::unexpected(
          plainError(status::bad_request, "ERROR_LOGIN_WITH_CREDENTIALS_DISABLED",
                     "usage of initSession resource with credentials is disabled"));
    }
    return std::unexpected(
        documentedError("ERROR_LOGIN_PARAMETERS_MISSING",
                        "parameter(s) login, password or user_token are missing"));
  }
  if (userToken != settings.userToken) {
    return std::unexpected(plainError(status::unauthorized, "ERROR_GLPI_LOGIN_USER_TOKEN",
                                      "parameter user_token seems invalid"));
  }
  std::string token = newSessionToken(d.random);
  // The session remembers the number of entities at this moment, which checkSession later copies
  // into the call for seesEntity.
  d.sessions[token] = d.items.entityCount();
  return glpiReply(status::ok, json::serialize(json::object{{"session_token", token}}));
}

// The API user's profile covers the whole tree. GLPI 10 lets a session see every entity, even
// one made after it opened; 11 keeps what there was at initSession, so a session older than an
// entity neither finds, reads nor puts a ticket there.
bool seesEntity(const glpiRelease& glpi, const data& d, const call& c, std::int64_t entity) {
  // An entity that is not in the catalogue is invisible on either release. For a session that
  // opened with 2 entities, GLPI 11 then lets entity 1 through (1 < 2) and refuses entity 2, while
  // 10 lets both through.
  if (d.items.find(catalogueType::entity, entity) == nullptr) return false;
  return glpi.major == 10 || entity < c.entitiesSeen;
}

failure rightMissing() {
  return plainError(status::forbidden, "ERROR_RIGHT_MISSING", json::string(noPermission));
}

failure itemNotFound() {
  return plainError(status::not_found, "ERROR_ITEM_NOT_FOUND", "Item not found");
}

outcome<response> killSession(data& d, const call& c) {
  // checkSession has already found this token, read from the same header or parameter, so there is
  // a session to erase.
  d.sessions.erase(sentParameter(c, "Session-Token", "session_token"));
  return glpiReply(status::ok, "true");
}

// ---- search ----

struct pageRange {
  std::int64_t start = 0;
  std::int64_t end = defaultPageEnd;
};

outcome<pageRange> rangeOf(const formFields& query) {
  const auto text = fieldValue(query, "range");
  if (!text) return pageRange{};
  // "5-9" is split at its first dash into 5 and 9. "5" has no end, "-9" no start, and "1-2-3"
  // leaves "2-3", which is not a number, so all three are refused. The two numbers are not
  // compared: "5-2" passes, and the loops that use it then pick no rows.
  const std::size_t dash = text->find('-');
  const auto start = digitsValue(std::string_view(*text).substr(0, dash));
  const auto end = dash == std::string::npos
                       ? std::nullopt
                       : digitsValue(std::string_view(*text).substr(dash + 1));
  if (!start || !end) {
    return std::unexpected(
        documentedError("ERROR", "range must be in format : [start-end] with integers"));
  }
  return pageRange{*start, *end};
}

// Stops at the first criterion that is not fine, so with several bad ones their order decides
// whether the answer is a bad field or an unsupported request.
outcome<void> checkCriteria(const std::vector<criterion>& criteria, const call& c) {
  for (const criterion& each : criteria) {
    switch (check(each)) {
      case criterionCheck::fine:
        break;
      case criterionCheck::badField:
        return std::unexpected(documentedError("ERROR", "Bad field ID in search criteria"));
      case criterionCheck::unsupported:
        return std::unexpected(unsupported(c));
    }
  }
  return {};
}

bool foldedLess(std::string_view a, std::string_view b) {
  // The cast to unsigned char matters because std::tolower is undefined for negative values, which
  // the bytes of UTF-8 text can be where char is signed.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) <
           std::tolower(static_cast<unsigned char>(y));
  });
}

// Sorted on a search option as the database would (case-insensitive text), ties by id.
void sortRows(std::vector<const ticket*>& rows, std::string_view field, bool descending) {
  const auto before = [field](const ticket* a, const ticket* b) {
    // 2 sorts by id, 12 by status and 21 by content; any other option sorts by title.
    if (field == "2") return a->id < b->id;
    if (field == "12" && a->status != b->status) return a->status < b->status;
    if (field == "21" && a->content != b->content) return foldedLess(a->content, b->content);
    if (field != "12" && field != "21" && a->name != b->name) return foldedLess(a->name, b->name);
    return a->id < b->id;
  };
  std::stable_sort(rows.begin(), rows.end(), before);
  // Reversing the finished list also turns the ties round: among tickets of equal status, the
  // highest id then comes first.
  if (descending) std::reverse(rows.begin(), rows.end());
}

// The ID first, then the title and what the shipped users' display preferences add: status,
// last update, opening date, priority, requester, technician, category, time to resolve.
json::object searchRow(const ticket& t, const glpiRelease& glpi) {
  return json::object{{"2", t.id},      {"1", glpi.returned(t.name)},
                      {"12", t.status}, {"19", t.dateMod},
                      {"15", t.date},   {"3", 3},
                      {"4", nullptr},   {"5", nullptr},
                      {"7", nullptr},   {"18", nullptr}};
}

// The rows point into d.tickets, so they hold only while no ticket is added. A search shows either
// the live tickets or the trashed ones, not both together.
std::vector<const ticket*> selectedTickets(const data& d, const call& c,
                                           const std::vector<criterion>& criteria, bool trashed,
                                           const glpiRelease& glpi) {
  std::vector<const ticket*> rows;
  for (const ticket& t : d.tickets) {
    if (t.deleted == trashed && seesEntity(glpi, d, c, t.entityId) && selects(criteria, t, glpi)) {
      rows.push_back(&t);
    }
  }
  return rows;
}

outcome<response> searchTickets(const glpiRelease& glpi, const data& d, const call& c) {
  const auto criteria = criteriaOf(c.query);
  // Criteria, their fields and the range are all checked before a ticket is looked at, so a
  // malformed search fails in the same way whatever the data holds.
  if (!criteria) return std::unexpected(documentedError("ERROR", criteria.error()));
  if (auto ok = checkCriteria(*criteria, c); !ok) return std::unexpected(ok.error());
  auto range = rangeOf(c.query);
  if (!range) return std::unexpected(range.error());

  const std::string trashed = fieldValue(c.query, "is_deleted").value_or("0");
  auto rows = selectedTickets(d, c, *criteria, trashed == "1" || trashed == "true", glpi);
  const auto sortField = fieldValue(c.query, "sort");
  // Only the exact word "DESC" reverses the order; "desc" sorts ascending.
  const bool descending = fieldValue(c.query, "order") == "DESC";
  sortRows(rows, sortField.value_or(std::string(glpi.defaultSortField())), descending);

  const auto total = static_cast<std::int64_t>(rows.size());
  // Cuts the page to its first row when there is more to find, whatever range was asked for. With
  // 5 matches the reply holds 1 row, status 206 and "0-0/5", so the client sees an incomplete
  // result.
  if (c.partialSearch && total >= 2) *range = {0, 0};
  // A start equal to the total is allowed. That lets the default range, which starts at 0, give an
  // empty page instead of an error when nothing matches.
  if (range->start > total) {
    return std::unexpected(
        documentedError("ERROR_RANGE_EXCEED_TOTAL",
                        "Provided range exceed total count of data: " + std::to_string(total)));
  }
  // The end is clipped to the last row. With 30 matches and no range it is min(19, 29) = 19,
  // giving 20 rows and status 206; with 3 it is min(19, 2) = 2, giving all rows and status 200.
  // With none it is -1 and the loop does not run.
  const std::int64_t end = std::min(range->end, total - 1);
  json::array page;
  for (std::int64_t i = range->start; i <= end; ++i) page.push_back(searchRow(*rows[i], glpi));
  // Counted before the page is moved into the reply, since the moved-from array can no longer be
  // relied on.
  const auto count = static_cast<std::int64_t>(page.size());
  const std::string contentRange =
      std::to_string(range->start) + "-" + std::to_string(end) + "/" + std::to_string(total);

  json::object reply{{"totalcount", total}, {"count", count}};
  reply["sort"] = json::array{sortField && allDigits(*sortField) ? *digitsValue(*sortField)
                                                                 : glpi.defaultSortReported()};
  reply["order"] = json::array{descending ? "DESC" : "ASC"};
  // An empty page leaves the "data" key out altogether, so a client has to go by "count" or
  // "totalcount".
  if (count > 0) reply["data"] = std::move(page);
  reply["content-range"] = contentRange;

  response res =
      glpiReply(count >= total ? status::ok : status::partial_content, json::serialize(reply));
  res.set("Accept-Range", "Ticket 1000");
  if (total > 0) res.set("Content-Range", contentRange);
  return res;
}

outcome<response> search(const glpiRelease& glpi, const data& d, const call& c) {
  if (c.path.size() < 2) {
    return std::unexpected(documentedError("ERROR_RESOURCE_MISSING", "resource field is missing"));
  }
  // Tickets are the only type searched; a catalogued type such as an entity gets the same answer
  // as an unknown name.
  if (!caselessEqual(c.path[1], "Ticket")) return std::unexpected(resourceNotFound());
  return searchTickets(glpi, d, c);
}

// ---- items ----

enum class itemType { ticket, followup, legacyFollowup };

// Item types are PHP class names, which PHP looks up without regard to case.
std::optional<itemType> itemTypeOf(std::string_view name) {
  if (caselessEqual(name, "Ticket")) return itemType::ticket;
  if (caselessEqual(name, "ITILFollowup")) return itemType::followup;
  if (caselessEqual(name, "TicketFollowup")) return itemType::legacyFollowup;
  return std::nullopt;
}

// Ids start at 1 and follow the order of storage, so ticket 3 is at index 2. The bounds are tested
// before the cast, which would turn a negative id into a huge index. The pointer must not be kept
// across storeTicket, whose push_back can move the list.
ticket* findTicket(data& d, std::int64_t id) {
  if (id < 1 || id > static_cast<std::int64_t>(d.tickets.size())) return nullptr;
  return &d.tickets[static_cast<std::size_t>(id - 1)];
}

std::string timeNow() {
  // Cut to whole seconds because fmt would otherwise print a fraction after them. The time is in
  // UTC.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return fmt::format("{:%Y-%m-%d %H:%M:%S}", now);
}

// GLPI's dates follow the status: solving stamps the solve date, closing the close date (and a
// solve date if there was none), and any other status clears what no longer holds.
void changeStatus(ticket& t, std::int64_t wanted, const std::string& now) {
  // Setting the status a ticket already has leaves all its dates alone, date_mod included.
  if (wanted == t.status) return;
  t.status = wanted;
  t.dateMod = now;
  // Going from 1 to 6 stamps both dates; from 5 to 6 keeps the earlier solve date. Going back from
  // 6 to 5 stamps a new solve date and clears the close date, and from 6 to 2 clears both.
  if (wanted == 5 || (wanted == 6 && !t.solveDate)) t.solveDate = now;
  if (wanted < 5) t.solveDate.reset();
  if (wanted == 6) {
    t.closeDate = now;
  } else {
    t.closeDate.reset();
  }
}

// changeStatus stores whatever it is given, so values that come from a request or a test are
// checked here first.
bool isTicketStatus(std::int64_t value) {
  return value >= 1 && value <= 6;
}

// Builds text for the error messages of nameTooLong; no statement is ever run. A backslash goes
// before each quote and backslash, so it's becomes 'it\'s'.
std::string sqlQuoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// How GLPI 11 passes on the database's refusal of a title longer than its column.
failure nameTooLong(std::string code, std::string_view statement) {
  return plainError(status::bad_request, std::move(code),
                    json::string("MySQL query error: Data too long for column 'name' at row 1 "
                                 "(1406) in SQL query \"" +
                                 std::string(statement) + "\"."));
}

std::optional<std::int64_t> storeTicket(const glpiRelease& glpi, data& d, std::string_view name,
                                        std::string_view content, std::int64_t type,
                                        std::int64_t ticketStatus) {
  // Settled before anything is stored: when the title is refused, the ticket list stays as it was
  // and no id is used up.
  auto title = glpi.storedTitle(name);
  if (!title) return std::nullopt;
  ticket t;
  // Must stay the position plus one, because findTicket computes the index back from it.
  t.id = static_cast<std::int64_t>(d.tickets.size()) + 1;
  t.name = std::move(*title);
  t.content = glpi.stored(content);
  t.type = type;
  t.date = t.dateMod = timeNow();
  // Passing t.date makes a solve or close date equal the opening date. It is passed by reference,
  // which works because changeStatus writes the other dates but not this one.
  changeStatus(t, ticketStatus, t.date);
  d.tickets.push_back(std::move(t));
  return d.tickets.back().id;
}

struct actorMember {
  std::string_view member;
  catalogueType type;
  std::int64_t actorType;
};

// Input members with the table and actor type they lead to. hasActor is asked for type 1 to find a
// requester and for 2 to find someone assigned, so these numbers must agree with its callers.
constexpr actorMember actorMembers[] = {
    {"_users_id_requester", catalogueType::user, 1},
    {"_users_id_assign", catalogueType::user, 2},
    {"_users_id_observer", catalogueType::user, 3},
    {"_groups_id_requester", catalogueType::group, 1},
    {"_groups_id_assign", catalogueType::group, 2},
    {"_groups_id_observer", catalogueType::group, 3},
};

// Users and groups are kept in separate lists, each with its own row ids, so the first user row
// and the first group row are both number 1.
std::vector<glpiApi::actorRow>& rowsFor(data& d, catalogueType type) {
  return type == catalogueType::user ? d.ticketUsers : d.groupTickets;
}

// GLPI drops an actor that does not exist without a word.
void addActors(data& d, std::int64_t ticketId, const json::object& input) {
  for (const actorMember& m : actorMembers) {
    // Each member gives at most one actor: a list of ids is not something idOf reads, so it is
    // passed over like an absent member.
    const auto id = idOf(input.if_contains(m.member));
    if (!id || *id == 0 || d.items.find(m.type, *id) == nullptr) continue;
    auto& rows = rowsFor(d, m.type);
    rows.push_back({static_cast<std::int64_t>(rows.size()) + 1, ticketId, *id, m.actorType});
  }
}

bool hasActor(const data& d, std::int64_t ticketId, std::int64_t actorType,
              std::optional<std::int64_t> user = std::nullopt) {
  const auto matches = [&](const glpiApi::actorRow& r) {
    return r.ticketId == ticketId && r.type == actorType && (!user || r.actorId == *user);
  };
  // When a user is named, only the user rows count, because a group may have the same number as
  // that user. Without one, an assigned group is as good as an assigned user.
  return std::ranges::any_of(d.ticketUsers, matches) ||
         (!user && std::ranges::any_of(d.groupTickets, matches));
}

// A category or request type that does not exist is stored as sent.
void routeTicket(ticket& t, const json::object& input) {
  // Uses the same default as the entity check in createTicket, so the ticket ends up in the entity
  // that was checked. For all five fields, a value that idOf cannot read falls back to the default
  // just like an absent one.
  t.entityId = idOf(input.if_contains("entities_id")).value_or(0);
  t.categoryId = idOf(input.if_contains("itilcategories_id")).value_or(0);
  t.urgency = idOf(input.if_contains("urgency")).value_or(3);
  t.impact = idOf(input.if_contains("impact")).value_or(3);
  t.requestTypeId = idOf(input.if_contains("requesttypes_id")).value_or(1);
}

outcome<response> createTicket(const apiSettings& settings, data& d, const call& c) {
  const auto input = inputOf(c);
  if (!input) return std::unexpected(input.error());
  const std::string content = textOf(*input, "content");
  if (content.empty()) {
    // A fresh install's default ticket template makes the description mandatory.
    return std::unexpected(
        plainError(status::bad_request, "ERROR_GLPI_ADD",
                   "Mandatory fields are not filled. Please correct: Description"));
  }
  // The entity is checked before the ticket is stored, so a refused call leaves nothing behind.
  // Without entities_id the ticket goes to entity 0.
  const std::int64_t entity = idOf(input->if_contains("entities_id")).value_or(0);
  if (!seesEntity(settings.glpi, d, c, entity)) {
    return std::unexpected(
        plainError(status::bad_request, "ERROR_GLPI_ADD", json::string(noPermission)));
  }
  std::string name = textOf(*input, "name");
  if (name.empty()) name = leadingCharacters(content, titleFromContent);
  const std::int64_t type = idOf(input->if_contains("type")).value_or(1);
  // Stored with status 1 at first, because the actors that may raise it to 2 can only be added
  // once the ticket has an id.
  const auto id = storeTicket(settings.glpi, d, name, content, type, 1);
  if (!id) {
    return std::unexpected(nameTooLong(
        "ERROR_GLPI_ADD",
        "INSERT INTO `glpi_tickets` (`name`, `content`, `entities_id`, "
        "`status`, `type`, `date`) VALUES (" +
            sqlQuoted(name) + ", " + sqlQuoted(content) + ", '" + std::to_string(entity) +
            "', '1', '" + std::to_string(type) + "', '" + timeNow() + "')"));
  }
  // The id was just handed out, so the lookup cannot fail. The reference stays good below because
  // addActors grows the actor lists and not the ticket list.
  ticket& t = *findTicket(d, *id);
  routeTicket(t, *input);
  addActors(d, *id, *input);
  // A new ticket with someone assigned starts out assigned.
  if (hasActor(d, *id, 2)) changeStatus(t, 2, t.date);
  const std::string message = settings.glpi.addedMessage(t.name, *id);
  response res =
      glpiReply(status::created, json::serialize(json::object{{"id", *id}, {"message", message}}));
  res.set("location", settings.baseURL + "/Ticket/" + std::to_string(*id));
  return res;
}

// A follow-up reopens a waiting, solved or closed ticket when it asks to, or when its author is
// a requester and not assigned; anything else keeps its status. The ticket goes back to assigned
// when someone is, else to new.
void reopenOnFollowup(data& d, ticket& t, bool asked) {
  // Statuses 1 to 3 are open already, so there is nothing to reopen.
  if (t.status < 4) return;
  // Only the API user's own rows count here. If that user is the requester and a group is
  // assigned, a solved ticket is reopened without being asked; the group then makes the new status
  // 2 and the solve date is cleared.
  const bool requesterOnly = hasActor(d, t.id, 1, apiUserId) && !hasActor(d, t.id, 2, apiUserId);
  if (!asked && !requesterOnly) return;
  changeStatus(t, hasActor(d, t.id, 2) ? 2 : 1, timeNow());
}

// Serves both follow-up types. The input is copied so that the legacy form can be brought into the
// current one, after which a single set of checks applies to both. The follow-up is stored only
// when its ticket exists and its text is not empty.
outcome<response> createFollowup(const apiSettings& settings, data& d, const call& c,
                                 itemType kind) {
  const auto input = inputOf(c);
  if (!input) return std::unexpected(input.error());
  json::object fields = *input;
  if (kind == itemType::legacyFollowup) {
    // The deprecated TicketFollowup names its ticket "tickets_id"; GLPI rewrites it.
    if (const json::value* named = fields.if_contains("tickets_id")) {
      fields["items_id"] = *named;
      fields.erase("tickets_id");
    }
    fields["itemtype"] = "Ticket";
  }
  const auto ticketId = idOf(fields.if_contains("items_id"));
  if (!caselessEqual(textOf(fields, "itemtype"), "Ticket") || !ticketId ||
      findTicket(d, *ticketId) == nullptr) {
    return std::unexpected(
        plainError(status::bad_request, "ERROR_GLPI_ADD", json::string(noPermission)));
  }
  const std::string content = textOf(fields, "content");
  // The key alone counts: add_reopen with the value 0 or false still asks for reopening.
  const bool reopenAsked = fields.contains("add_reopen");
  if (content.empty()) {
    return std::unexpected(plainError(status::bad_request, "ERROR_GLPI_ADD",
                                      reopenAsked
                                          ? "If you want to reopen this item, you must specify a "
                                            "reason"
                                          : "You can't add a followup without description"));
  }
  const auto id = static_cast<std::int64_t>(d.followups.size()) + 1;
  d.followups.push_back({id, *ticketId, settings.glpi.stored(content)});
  // The ticket was found above and adding a follow-up does not move the ticket list, so this
  // lookup cannot return null.
  reopenOnFollowup(d, *findTicket(d, *ticketId), reopenAsked);
  response res =
      glpiReply(status::created, json::serialize(json::object{{"id", id}, {"message", ""}}));
  res.set("location", settings.baseURL + "/ITILFollowup/" + std::to_string(id));
  return res;
}

outcome<response> updateTicket(const glpiRelease& glpi, data& d, const call& c,
                               std::optional<std::int64_t> urlId) {
  const auto input = inputOf(c);
  if (!input) return std::unexpected(input.error());
  // The URL's id counts unless the input names one itself.
  const auto id = input->contains("id") ? idOf(input->if_contains("id")) : urlId;
  ticket* t = id ? findTicket(d, *id) : nullptr;
  if (t == nullptr) {
    // GLPI skips the missing item without a per-item result, then reads the message of an
    // empty list: null.
    return std::unexpected(plainError(status::bad_request, "ERROR_GLPI_UPDATE", nullptr));
  }
  // The title is settled before any field changes, so a title that is refused leaves the status
  // and content as they were.
  std::optional<std::string> name;
  if (input->contains("name")) {
    const std::string sent = textOf(*input, "name");
    name = glpi.storedTitle(sent);
    if (!name) {
      return std::unexpected(
          nameTooLong("ERROR_GLPI_UPDATE", "UPDATE `glpi_tickets` SET `name` = " + sqlQuoted(sent) +
                                               " WHERE `id` = '" + std::to_string(t->id) + "'"));
    }
  }
  const std::string now = timeNow();
  // A status outside 1 to 6 is ignored without an error; the other fields are still updated and
  // the reply still reports success.
  if (const auto wanted = idOf(input->if_contains("status")); wanted && isTicketStatus(*wanted)) {
    changeStatus(*t, *wanted, now);
  }
  // Sending the title the ticket already has does not move date_mod, whereas sending content does
  // so even when the text is the same.
  if (name && *name != t->name) {
    t->name = std::move(*name);
    t->dateMod = now;
  }
  if (input->contains("content")) {
    t->content = glpi.stored(textOf(*input, "content"));
    t->dateMod = now;
  }
  json::object result;
  // The ticket's id is itself the key: an update of ticket 7 answers [{"7":true,"message":""}].
  result[std::to_string(t->id)] = true;
  result["message"] = "";
  return glpiReply(status::ok, json::serialize(json::array{result}));
}

json::value dateOrNull(const std::optional<std::string>& date) {
  return date ? json::value(json::string(*date)) : json::value(nullptr);
}

// The ticket's columns tarnwick or a person could look at; GLPI sends many more.
outcome<response> readTicket(const glpiRelease& glpi, data& d, const call& c, std::int64_t id) {
  const ticket* t = findTicket(d, id);
  // Existence comes before visibility, so an unknown ticket gives 404 and one in an entity the
  // session does not see gives 403.
  if (t == nullptr) return std::unexpected(itemNotFound());
  if (!seesEntity(glpi, d, c, t->entityId)) return std::unexpected(rightMissing());
  // Only the exact value "false" selects the shown form of the texts. Without the header the
  // lookup gives an empty string, and the returned form is sent.
  const bool decoded = c.req["X-GLPI-Sanitized-Content"] == "false";
  const auto text = [&](const std::string& stored) {
    return decoded ? glpi.shown(stored) : glpi.returned(stored);
  };
  // A ticket in the trash can still be read and is marked by is_deleted. The priority is the
  // constant 3, as in searchRow, and does not follow urgency or impact.
  const json::object item{{"id", t->id},
                          {"entities_id", t->entityId},
                          {"name", text(t->name)},
                          {"date", t->date},
                          {"closedate", dateOrNull(t->closeDate)},
                          {"solvedate", dateOrNull(t->solveDate)},
                          {"date_mod", t->dateMod},
                          {"status", t->status},
                          {"content", text(t->content)},
                          {"urgency", t->urgency},
                          {"impact", t->impact},
                          {"priority", 3},
                          {"itilcategories_id", t->categoryId},
                          {"type", t->type},
                          {"requesttypes_id", t->requestTypeId},
                          {"is_deleted", t->deleted ? 1 : 0},
                          {"date_creation", t->date}};
  return glpiReply(status::ok, json::serialize(item));
}

outcome<response> ticketItem(const apiSettings& settings, data& d, const call& c,
                             std::optional<std::int64_t> id) {
  switch (c.req.method()) {
    case bhttp::verb::post:
      // A create takes no notice of an id in the URL; the new ticket gets the next free one.
      return createTicket(settings, d, c);
    case bhttp::verb::put:
    case bhttp::verb::patch:
      return updateTicket(settings.glpi, d, c, id);
    case bhttp::verb::delete_:
      return std::unexpected(unsupported(c));
    default:  // GLPI handles any other verb as GET
      if (id) return readTicket(settings.glpi, d, c, *id);
      return std::unexpected(unsupported(c));
  }
}

// A listing below a ticket, a page at a time (20 unless a range is given) like every listing.
outcome<response> listingReply(const call& c, std::vector<json::object> all,
                               std::string_view itemtype) {
  // The rows are taken by value so that those on the page can be moved out. With 25 rows and no
  // range, the reply holds 0 to 19 with status 206 and "0-19/25". Unlike the search, a start
  // beyond the total is no error here: it gives an empty page, still with 206.
  auto range = rangeOf(c.query);
  if (!range) return std::unexpected(range.error());
  const auto total = static_cast<std::int64_t>(all.size());
  const std::int64_t end = std::min(range->end, total - 1);
  json::array page;
  for (std::int64_t i = range->start; i <= end; ++i) {
    page.push_back(std::move(all[static_cast<std::size_t>(i)]));
  }
  // An empty listing counts as whole, since 0 >= 0, and is answered with [] and status 200.
  const bool whole = static_cast<std::int64_t>(page.size()) >= total;
  response res = glpiReply(whole ? status::ok : status::partial_content, json::serialize(page));
  res.set("Accept-Range", std::string(itemtype) + " 1000");
  if (total > 0) {
    res.set("Content-Range",
            std::to_string(range->start) + "-" + std::to_string(end) + "/" + std::to_string(total));
  }
  return res;
}

// GET /Ticket/N/ITILFollowup: the ticket's follow-ups by id, their text as stored.
std::vector<json::object> followupRows(const glpiRelease& glpi, const data& d,
                                       std::int64_t ticketId) {
  std::vector<json::object> rows;
  // Follow-ups are appended with rising ids, so going through them in order already gives them by
  // id.
  for (const followup& f : d.followups) {
    if (f.ticketId != ticketId) continue;
    rows.push_back(json::object{{"id", f.id},
                                {"itemtype", "Ticket"},
                                {"items_id", f.ticketId},
                                {"content", glpi.returned(f.content)},
                                {"is_private", 0}});
  }
  return rows;
}

// GET /Ticket/N/Ticket_User or /Ticket/N/Group_Ticket: the ticket's actors by row id.
std::vector<json::object> actorRows(const data& d, catalogueType type, std::int64_t ticketId) {
  const bool users = type == catalogueType::user;
  std::vector<json::object> rows;
  // Both lists are of the same type, so the choice refers to one of them without copying it.
  for (const glpiApi::actorRow& r : users ? d.ticketUsers : d.groupTickets) {
    if (r.ticketId != ticketId) continue;
    json::object row{{"id", r.id},
                     {"tickets_id", r.ticketId},
                     {users ? "users_id" : "groups_id", r.actorId},
                     {"type", r.type}};
    if (users) {
      row["use_notification"] = 1;
      row["alternative_email"] = "";
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// What can be listed below a ticket. ITILFollowup is also an itemType: item() uses that meaning
// for a POST and this one for a GET.
enum class listing { followups, users, groups };

std::optional<listing> listingOf(std::string_view name) {
  if (caselessEqual(name, "ITILFollowup")) return listing::followups;
  if (caselessEqual(name, "Ticket_User")) return listing::users;
  if (caselessEqual(name, "Group_Ticket")) return listing::groups;
  return std::nullopt;
}

outcome<response> listBelowTicket(const apiSettings& settings, data& d, const call& c,
                                  std::int64_t ticketId, listing what) {
  const ticket* t = findTicket(d, ticketId);
  if (t == nullptr) return std::unexpected(itemNotFound());
  if (!seesEntity(settings.glpi, d, c, t->entityId)) return std::unexpected(rightMissing());
  switch (what) {
    case listing::followups:
      return listingReply(c, followupRows(settings.glpi, d, ticketId), "ITILFollowup");
    case listing::users:
      return listingReply(c, actorRows(d, catalogueType::user, ticketId), "Ticket_User");
    case listing::groups:
      return listingReply(c, actorRows(d, catalogueType::group, ticketId), "Group_Ticket");
  }
  // The switch returns for all three listings; this line gives the function a result on the path
  // that remains after it.
  return std::unexpected(unsupported(c));
}

// GET /Entity/N and the like: the item, once it is known to exist, if the session's entities
// hold it.
outcome<response> readCatalogued(const apiSettings& settings, const data& d, const call& c,
                                 catalogueType type) {
  // The path must be exactly the type and a number. A bare "/Entity", a longer path or a verb
  // other than GET is answered as unsupported.
  const auto id = c.path.size() == 2 ? digitsValue(c.path[1]) : std::nullopt;
  const bool get = c.req.method() == bhttp::verb::get;
  if (!id || !get) return std::unexpected(unsupported(c));
  const itemFields* found = d.items.find(type, *id);
  if (found == nullptr) return std::unexpected(itemNotFound());
  // An entity is judged by its own id, another item by its entities_id, or by entity 0 when it has
  // none.
  const std::int64_t entity =
      type == catalogueType::entity ? *id : d.items.number(type, *id, "entities_id").value_or(0);
  if (!seesEntity(settings.glpi, d, c, entity)) return std::unexpected(rightMissing());
  return glpiReply(status::ok, json::serialize(itemJson(settings.glpi, type, *found)));
}

// Routes by position: the first segment is the type, the second an id, the third something below
// it. A name that is not known gives the resource error, while a known name in a combination not
// served here gives the unsupported one.
outcome<response> item(const apiSettings& settings, data& d, const call& c) {
  const auto type = itemTypeOf(c.path[0]);
  if (!type) {
    const auto catalogued = catalogueTypeOf(c.path[0]);
    if (!catalogued) return std::unexpected(resourceNotFound());
    return readCatalogued(settings, d, c, *catalogued);
  }
  const bool post = c.req.method() == bhttp::verb::post;
  if (c.path.size() > 2) {
    const auto sub = itemTypeOf(c.path[2]);
    const auto listed = listingOf(c.path[2]);
    if (!sub && !listed) return std::unexpected(resourceNotFound());
    // Ticket/N/ITILFollowup is routed to ITILFollowup, but GLPI never copies N into the input
    // of a create: the follow-up must still name its ticket itself.
    if (*type == itemType::ticket && sub && *sub != itemType::ticket && post) {
      return createFollowup(settings, d, c, *sub);
    }
    // For GET /Ticket/5/ITILFollowup the parent is 5 and the listing is the follow-ups. A parent
    // that is not a number falls through to the unsupported answer.
    const auto parent = digitsValue(c.path[1]);
    if (*type == itemType::ticket && listed && parent && c.req.method() == bhttp::verb::get) {
      return listBelowTicket(settings, d, c, *parent, *listed);
    }
    return std::unexpected(unsupported(c));
  }
  // A second segment that is not a number counts as no id: a GET is then unsupported, but an
  // update can still name its ticket in the input.
  const auto id = c.path.size() > 1 ? digitsValue(c.path[1]) : std::nullopt;
  if (*type == itemType::ticket) return ticketItem(settings, d, c, id);
  if (post) return createFollowup(settings, d, c, *type);
  return std::unexpected(unsupported(c));
}

// GLPI's order: the body, the app token, then the session for all but initSession.
outcome<response> dispatch(const apiSettings& settings, data& d, call& c) {
  auto body = bodyOf(c.req);
  if (!body) return std::unexpected(body.error());
  // Must be set before any handler runs, because inputOf reads the input from here.
  c.body = std::move(*body);
  if (auto ok = checkAppToken(settings, c); !ok) return std::unexpected(ok.error());
  // The special resources must match in exact case, unlike the item types. "InitSession" therefore
  // needs a session and then ends up in item() as an unknown type.
  const std::string& resource = c.path[0];
  if (resource == "initSession") return initSession(settings, d, c);
  // Besides refusing unknown tokens, this fills in the entity count, which all the calls below
  // that use seesEntity depend on.
  if (auto ok = checkSession(d, c); !ok) return std::unexpected(ok.error());
  if (resource == "killSession") return killSession(d, c);
  if (resource == "search") return search(settings.glpi, d, c);
  return item(settings, d, c);
}

}  // namespace

// Expects a body that is already serialized. The past expiry date and no-store keep caches from
// repeating an answer after the data has changed.
response glpiReply(bhttp::status httpStatus, std::string body) {
  response res{httpStatus, 11};
  res.set(bhttp::field::content_type, "application/json; charset=UTF-8");
  res.set(bhttp::field::cache_control, "no-store, no-cache, must-revalidate");
  res.set(bhttp::field::expires, "Mon, 26 Jul 1997 05:00:00 GMT");
  res.body() = std::move(body);
  return res;
}

glpiApi::glpiApi(apiSettings settings) : settings_(std::move(settings)) {}

response glpiApi::answer(const request& req, bool partialSearch) {
  const targetParts parts = splitTarget(req.target());
  // A path outside the API is answered without the lock, since that needs neither settings nor
  // data.
  auto path = segmentsBelow(parts.path, apiPrefix);
  if (!path) return pageReply(status::not_found, "<html><body>Not Found</body></html>");
  // Held until the reply is built, so requests are served one at a time. It covers the settings as
  // well as the data, because upgradeTo11 can change the release between calls.
  std::lock_guard lock(mutex_);
  if (data_.databaseDown) return databaseDownPage(settings_.glpi);
  if (req.method() == bhttp::verb::options) return corsPreflight();
  // Keeps the promise that call::path is never empty; dispatch and item read its first segment
  // without a check.
  if (path->empty()) return pageReply(status::ok, "<html><body>GLPI API</body></html>");
  call c{req, std::move(*path), parseQuery(parts.query), partialSearch, nullptr};
  auto reply = dispatch(settings_, data_, c);
  return reply ? std::move(*reply) : errorReply(settings_, reply.error());
}

namespace {

// An answer's "message" members, in an object or in the objects of a list, set to `message`.
void replaceMessages(response& res, std::string_view message) {
  boost::system::error_code ec;
  json::value body = json::parse(res.body(), ec);
  if (ec) return;
  const auto set = [&](json::value& v) {
    if (auto* o = v.if_object(); o != nullptr && o->contains("message")) (*o)["message"] = message;
  };
  set(body);
  if (auto* list = body.if_array()) std::ranges::for_each(*list, set);
  res.body() = json::serialize(body);
  res.prepare_payload();
}

}  // namespace

response glpiApi::answerLosingStatus(const request& req, std::string_view message) {
  std::vector<ticket> before;
  {
    std::lock_guard lock(mutex_);
    before = data_.tickets;
  }
  response res = answer(req, false);
  {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < before.size() && i < data_.tickets.size(); ++i) {
      ticket& t = data_.tickets[i];
      t.status = before[i].status;
      t.solveDate = before[i].solveDate;
      t.closeDate = before[i].closeDate;
      t.dateMod = before[i].dateMod;
    }
  }
  replaceMessages(res, message);
  return res;
}

void glpiApi::upgradeTo11() {
  std::lock_guard lock(mutex_);
  // The new release is built in full before it is assigned, so the comparison still sees the old
  // major version. Data and sessions stay, and seesEntity from then on holds the older sessions to
  // the entities they opened with.
  settings_.glpi = glpiRelease{.major = 11, .upgradedFrom10 = settings_.glpi.major == 10};
}

void glpiApi::forgetSessions() {
  std::lock_guard lock(mutex_);
  // Tokens already handed out now get the 401 for an invalid session until the client calls
  // initSession again.
  data_.sessions.clear();
}

void glpiApi::setDatabaseDown(bool down) {
  std::lock_guard lock(mutex_);
  // While this is set, every path below the API prefix gets the error page, OPTIONS included.
  // Sessions and tickets are kept and work again once it is cleared.
  data_.databaseDown = down;
}

// Stores a ticket directly, without the description, entity and actor handling of createTicket. A
// status outside 1 to 6 becomes 1, and nothing is returned when the title is refused.
std::optional<std::int64_t> glpiApi::addTicket(std::string_view name, std::string_view content,
                                               std::int64_t ticketStatus) {
  std::lock_guard lock(mutex_);
  return storeTicket(settings_.glpi, data_, name, content, 1,
                     isTicketStatus(ticketStatus) ? ticketStatus : 1);
}

// Goes through changeStatus so that the solve and close dates follow as they do for an API update.
// Setting the current status again also returns true, though nothing changes.
bool glpiApi::setTicketStatus(std::int64_t id, std::int64_t ticketStatus) {
  std::lock_guard lock(mutex_);
  ticket* t = findTicket(data_, id);
  if (t == nullptr || !isTicketStatus(ticketStatus)) return false;
  changeStatus(*t, ticketStatus, timeNow());
  return true;
}

bool glpiApi::trashTicket(std::int64_t id) {
  std::lock_guard lock(mutex_);
  ticket* t = findTicket(data_, id);
  // Flagged and not erased, since removing it would shift the later tickets away from the
  // positions their ids stand for.
  if (t != nullptr) t->deleted = true;
  return t != nullptr;
}

std::expected<std::int64_t, std::string> glpiApi::addItem(std::string_view itemtype,
                                                          const itemFields& fields) {
  // The name is looked up before locking because this touches none of the shared data.
  const auto type = catalogueTypeOf(itemtype);
  if (!type) return std::unexpected("the stand-in keeps no " + std::string(itemtype) + " items");
  std::lock_guard lock(mutex_);
  return data_.items.add(settings_.glpi, *type, fields, timeNow());
}

bool glpiApi::renameTicket(std::int64_t id, std::string_view name) {
  std::lock_guard lock(mutex_);
  ticket* t = findTicket(data_, id);
  const auto title = settings_.glpi.storedTitle(name);
  if (t == nullptr || !title) return false;
  t->name = *title;
  // Unlike updateTicket, this moves date_mod even when the title stays the same.
  t->dateMod = timeNow();
  return true;
}

std::vector<ticket> glpiApi::tickets() const {
  std::lock_guard lock(mutex_);
  // A copy, so turning the texts into their shown form leaves the stored ones untouched and the
  // caller can use the result without the lock.
  std::vector<ticket> out = data_.tickets;
  for (ticket& t : out) {
    t.name = settings_.glpi.shown(t.name);
    t.content = settings_.glpi.shown(t.content);
    // The actors are gathered from the two row lists at this point, users first and then groups,
    // because storing a ticket does not fill in its own list.
    for (const actorRow& r : data_.ticketUsers) {
      if (r.ticketId == t.id) t.actors.push_back({"User", r.actorId, r.type});
    }
    for (const actorRow& r : data_.groupTickets) {
      if (r.ticketId == t.id) t.actors.push_back({"Group", r.actorId, r.type});
    }
  }
  return out;
}

std::vector<followup> glpiApi::followups() const {
  std::lock_guard lock(mutex_);
  // Converted in a copy for the same reason as in tickets(): the API must go on serving the stored
  // form.
  std::vector<followup> out = data_.followups;
  for (followup& f : out) f.content = settings_.glpi.shown(f.content);
  return out;
}

}  // namespace tarnwick::standin
