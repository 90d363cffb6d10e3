// The GLPI stand-in answers as GLPI 10 does: spoken to in raw HTTP on a loopback socket, so the
// statuses, error codes, reply members and headers are what a client sees.

#include <gtest/gtest.h>
#include <signal.h>
#include <zlib.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cctype>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/standin/glpistandin.hpp"
#include "tests/support/argvprocess.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/process.hpp"
#include "tests/support/rawhttp.hpp"

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using tarnwick::standin::fault;
using tarnwick::standin::glpiStandin;
using tarnwick::standin::ticket;
using tarnwick::testsupport::connection;
using tarnwick::testsupport::reply;

// A request as the test writes it; `path` is below /apirest.php unless it starts with "!".
struct sent {
  // Left at its default, a request is a GET without a body. An absent body and an empty one
  // differ: the empty one still sends Content-Length: 0.
  std::string method = "GET";
  std::string path{};
  std::string headers{};  // whole lines, each ending in "\r\n"
  std::optional<std::string> body{};
};

// The caller's headers go between Host and Content-Length, an order that
// RecordsEveryRequestAsReceived compares. The length is written for any method with a body, which
// is how a GET with a body can be sent at all.
std::string wire(const sent& s) {
  const std::string target = s.path.starts_with('!') ? s.path.substr(1) : "/apirest.php" + s.path;
  std::string out = s.method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + s.headers;
  if (s.body) out += "Content-Length: " + std::to_string(s.body->size()) + "\r\n";
  out += "\r\n";
  if (s.body) out += *s.body;
  return out;
}

// Opens a new connection for each call. A failure is recorded against the running test without
// ending it, and the caller gets an empty reply, so its own expectations usually fail as well.
reply exchange(std::uint16_t port, const sent& s) {
  auto conn = connection::open(port);
  if (!conn) {
    ADD_FAILURE() << conn.error();
    return {};
  }
  if (auto ok = conn->send(wire(s)); !ok) ADD_FAILURE() << ok.error();
  auto got = conn->readReply();
  if (!got) {
    ADD_FAILURE() << got.error();
    return {};
  }
  return *got;
}

// Text that is not JSON comes back as null, the same as the text "null". Callers test for an
// object, an array or null before they trust the shape.
json::value parsedOrNull(std::string_view body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  return ec ? json::value(nullptr) : v;
}

json::value bodyJson(const reply& r) {
  return parsedOrNull(r.body);
}

// Element [0] of a GLPI error array, or "" when the body is no such array.
std::string errorCodeOf(std::string_view body) {
  const json::value v = parsedOrNull(body);
  const json::array* list = v.if_array();
  // Exactly two elements with a string first. Anything else gives "", which lets the tables below
  // use "" for "no error expected" and compare it in one line.
  if (list == nullptr || list->size() != 2 || !list->at(0).is_string()) return "";
  return std::string(list->at(0).get_string());
}

std::string errorCode(const reply& r) {
  return errorCodeOf(r.body);
}

// Encodes as an HTML form does: a blank becomes '+', and '&', which would end the value, becomes
// "%26".
std::string formEncoded(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // Bytes of UTF-8 text can be negative as char; unsigned keeps isalnum defined and the shift
    // below within the 16 digits.
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += {'%', hex[byte >> 4], hex[byte & 15]};
    }
  }
  return out;
}

// "&criteria[i][field]=...&..." as tarnwick writes it, brackets escaped.
std::string criterion(int i, std::string_view field, std::string_view type, std::string_view value,
                      std::string_view link = "") {
  // criterion(0, "1", "contains", "a b") starts with "&criteria%5B0%5D%5Bfield%5D=1" and ends in
  // "value%5D=a+b". The leading '&' lets calls be strung together; a query that begins with one
  // has to do without it or drop it.
  const std::string key = "&criteria%5B" + std::to_string(i) + "%5D%5B";
  std::string out = key + "field%5D=" + std::string(field) + key +
                    "searchtype%5D=" + std::string(type) + key + "value%5D=" + formEncoded(value);
  if (!link.empty()) out += key + "link%5D=" + formEncoded(link);
  return out;
}

bool isGlpiDate(const json::value& v) {
  // regex_match needs the whole string to fit, so a date with a zone or fractions fails, and null
  // or a number is no date either. The pattern checks digits, not whether the month exists.
  static const std::regex date("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}");
  return v.is_string() && std::regex_match(std::string(v.get_string()), date);
}

// Takes column "2", the ticket id, from each row in reply order. A reply without a data member
// gives an empty list, which is how an empty page looks.
std::vector<std::int64_t> rowIds(const json::value& reply) {
  std::vector<std::int64_t> ids;
  if (const auto* data = reply.as_object().if_contains("data")) {
    for (const auto& row : data->as_array()) ids.push_back(row.at("2").as_int64());
  }
  return ids;
}

class standinTest : public ::testing::Test {
 protected:
  glpiStandin glpi{{.appToken = "app", .userToken = "user"}};
  std::string token = openSession();

  std::string openSession() {
    const reply r = send({.path = "/initSession",
                          .headers = "App-Token: app\r\nAuthorization: user_token user\r\n"});
    const json::value v = bodyJson(r);
    // An answer that is no JSON object leaves the token empty, so the tests then fail on their own
    // statuses.
    return v.is_object() ? std::string(v.at("session_token").as_string()) : "";
  }
  // Reads the token at the time of the call. A request built earlier keeps the old token after a
  // new session is opened, which the session test makes use of.
  std::string auth() const { return "App-Token: app\r\nSession-Token: " + token + "\r\n"; }
  reply send(const sent& s) { return exchange(glpi.port(), s); }
  // A JSON request with the session, as tarnwick sends it.
  sent withJson(std::string method, std::string path, std::string body) const {
    // Sends the body text as it is given, so a table can also hold broken JSON or JSON of the
    // wrong shape.
    return {std::move(method), std::move(path), auth() + "Content-Type: application/json\r\n",
            std::move(body)};
  }
};

// Besides the single errors, the table pins which error wins when two apply: a body on a GET
// before the app token, and the app token before the user token.
TEST_F(standinTest, InitSessionChecksTheAppTokenThenTheUserToken) {
  glpiStandin withoutAppToken{{.appToken = "", .userToken = "user"}};
  struct Case {
    const char* name;
    bool appTokenConfigured;
    sent request;
    int status;
    std::string code;  // "" for a session
  };
  // Carries no App-Token on purpose; the cases put their own in front, or leave it out to see it
  // missed.
  const std::string good = "Authorization: user_token user\r\n";
  const Case cases[] = {
      {"good user token",
       true,
       {.path = "/initSession", .headers = "App-Token: app\r\n" + good},
       200,
       ""},
      {"user token in the query",
       true,
       {.path = "/initSession?user_token=user", .headers = "App-Token: app\r\n"},
       200,
       ""},
      {"wrong user token",
       true,
       {.path = "/initSession", .headers = "App-Token: app\r\nAuthorization: user_token bad\r\n"},
       401,
       "ERROR_GLPI_LOGIN_USER_TOKEN"},
      {"two blanks carry an empty token",
       true,
       {.path = "/initSession", .headers = "App-Token: app\r\nAuthorization: user_token  user\r\n"},
       400,
       "ERROR_LOGIN_PARAMETERS_MISSING"},
      {"no credentials",
       true,
       {.path = "/initSession", .headers = "App-Token: app\r\n"},
       400,
       "ERROR_LOGIN_PARAMETERS_MISSING"},
      {"login and password are disabled",
       true,
       {.path = "/initSession", .headers = "App-Token: app\r\nAuthorization: Basic Zzpn\r\n"},
       400,
       "ERROR_LOGIN_WITH_CREDENTIALS_DISABLED"},
      {"app token missing",
       true,
       {.path = "/initSession", .headers = good},
       400,
       "ERROR_APP_TOKEN_PARAMETERS_MISSING"},
      {"app token empty",
       true,
       {.path = "/initSession", .headers = "App-Token: \r\n" + good},
       400,
       "ERROR_APP_TOKEN_PARAMETERS_MISSING"},
      {"wrong app token comes before a wrong user token",
       true,
       {.path = "/initSession", .headers = "App-Token: x\r\nAuthorization: user_token bad\r\n"},
       400,
       "ERROR_WRONG_APP_TOKEN_PARAMETER"},
      {"an app token where none is configured",
       false,
       {.path = "/initSession", .headers = "App-Token: app\r\n" + good},
       400,
       "ERROR_WRONG_APP_TOKEN_PARAMETER"},
      {"an empty app token where none is configured",
       false,
       {.path = "/initSession", .headers = "App-Token: \r\n" + good},
       200,
       ""},
      {"a GET body comes before the app token",
       true,
       {.path = "/initSession", .headers = "App-Token: x\r\n", .body = "{}"},
       400,
       "ERROR_JSON_PAYLOAD_FORBIDDEN"},
  };
  // 26 characters from 0 to 9 and a to v. regex_match rejects a longer or shorter token.
  const std::regex sessionToken("[a-v0-9]{26}");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const reply r =
        exchange(c.appTokenConfigured ? glpi.port() : withoutAppToken.port(), c.request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(errorCode(r), c.code) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=UTF-8");
    EXPECT_EQ(r.header("Cache-Control"), "no-store, no-cache, must-revalidate");
    EXPECT_EQ(r.header("Expires"), "Mon, 26 Jul 1997 05:00:00 GMT");
    // An empty code marks a case that should open a session; the others have an error array for a
    // body and no token to look at.
    if (c.code.empty()) {
      const json::value v = bodyJson(r);
      ASSERT_TRUE(v.is_object()) << r.body;
      EXPECT_TRUE(std::regex_match(std::string(v.at("session_token").as_string()), sessionToken));
    }
  }
}

// Several cases carry two faults at once, so the code that comes back tells which check ran first.
// Broken JSON without any token is reported as broken JSON, and an unknown resource without a
// session as a missing session.
TEST_F(standinTest, ChecksBodySessionAndResourceInGlpisOrder) {
  struct Case {
    const char* name;
    sent request;
    int status;
    std::string code;
  };
  // Enough to pass the app token check and stop at the session check.
  const std::string appOnly = "App-Token: app\r\n";
  const Case cases[] = {
      {"session token missing",
       {.path = "/search/Ticket", .headers = appOnly},
       400,
       "ERROR_SESSION_TOKEN_MISSING"},
      {"session token unknown",
       {.path = "/search/Ticket",
        .headers = appOnly + "Session-Token: 0123456789abcdefghijklmnop\r\n"},
       401,
       "ERROR_SESSION_TOKEN_INVALID"},
      {"wrong app token comes before a dead session",
       {.path = "/search/Ticket", .headers = "App-Token: x\r\nSession-Token: dead\r\n"},
       400,
       "ERROR_WRONG_APP_TOKEN_PARAMETER"},
      {"the session comes before the resource",
       {.path = "/Foo", .headers = appOnly},
       400,
       "ERROR_SESSION_TOKEN_MISSING"},
      {"unknown resource",
       {.path = "/Foo", .headers = auth()},
       400,
       "ERROR_RESOURCE_NOT_FOUND_NOR_COMMONDBTM"},
      {"/followup is no item type", withJson("POST", "/followup", R"({"input":{"content":"x"}})"),
       400, "ERROR_RESOURCE_NOT_FOUND_NOR_COMMONDBTM"},
      {"item types ignore case", {.path = "/search/ticket", .headers = auth()}, 200, ""},
      {"search without an item type",
       {.path = "/search", .headers = auth()},
       400,
       "ERROR_RESOURCE_MISSING"},
      {"malformed JSON comes before any token",
       {"POST", "/Ticket", "", "{"},
       400,
       "ERROR_JSON_PAYLOAD_INVALID"},
      {"an empty list is not truthy", withJson("PUT", "/Ticket/1", "[]"), 400,
       "ERROR_JSON_PAYLOAD_INVALID"},
      {"OPTIONS needs no token", {.method = "OPTIONS", .path = "/Ticket"}, 200, ""},
  };
  // The requests do not change any ticket, so the cases are independent of their order.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const reply r = send(c.request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(errorCode(r), c.code) << r.body;
  }
}

TEST_F(standinTest, SessionsEndWhenKilledOrForgotten) {
  // Built once with the first token, so the same request can be sent before and after the session
  // ends.
  const sent search{.path = "/search/Ticket", .headers = auth()};
  ASSERT_EQ(send(search).status, 200);
  const reply killed = send({.path = "/killSession", .headers = auth()});
  EXPECT_EQ(killed.status, 200);
  EXPECT_EQ(killed.body, "true");
  EXPECT_EQ(errorCode(send(search)), "ERROR_SESSION_TOKEN_INVALID");

  // search above still holds the dead token, so the next requests are built afresh from the new
  // one.
  token = openSession();
  ASSERT_EQ(send({.path = "/search/Ticket", .headers = auth()}).status, 200);
  glpi.forgetSessions();
  const reply forgotten = send({.path = "/search/Ticket", .headers = auth()});
  EXPECT_EQ(forgotten.status, 401);
  EXPECT_EQ(errorCode(forgotten), "ERROR_SESSION_TOKEN_INVALID");
}

// Six tickets whose ids follow the order of the calls. "web" is a prefix of "webshop", which tells
// anchored from open searches, and the trashed ticket 5 has the same title as ticket 1, so it
// would show up in the title searches if the trash leaked.
class standinSearchTest : public standinTest {
 protected:
  void SetUp() override {
    // Without a third argument the status is 1. Tickets 2, 3 and 6 get 2, 5 and 6, so both "old"
    // and "notold" have something to find.
    glpi.addTicket("[kuma] web", "a");         // 1
    glpi.addTicket("[kuma] webshop", "b", 2);  // 2
    glpi.addTicket("[kuma] db", "c", 5);       // 3
    glpi.addTicket("CPU > 90% & db1", "d");    // 4
    glpi.addTicket("[kuma] web", "trashed");   // 5
    glpi.addTicket("[kuma] mail", "e", 6);     // 6
    ASSERT_TRUE(glpi.trashTicket(5));
  }
  reply search(const std::string& query) {
    // A case may add its own is_deleted; the trash case expects the later of the two to count.
    return send({.path = "/search/Ticket?is_deleted=0" + query, .headers = auth()});
  }
};

// Runs one query per case against the same six tickets. Five are outside the trash, so a range
// from 5 is an empty page and one from 6 is an error.
TEST_F(standinSearchTest, SelectsSortsAndPagesLikeGlpi) {
  struct Case {
    const char* name;
    std::string query;
    int status;
    std::string code;
    // Unsorted results come by title without regard to case: 3, 6, 1, 2, 4. '[' is 91 and 'c' is
    // 99, so "[kuma]" comes before "CPU"; with the capital 'C', 67, ticket 4 would be first.
    std::vector<std::int64_t> ids;  // in reply order
  };
  const std::string title = "1";
  // In the AND and OR case, "db" finds tickets 3 and 4, "old" leaves 3, and "mail" adds 6. In the
  // "&" case the typed value finds ticket 4 although the stored title holds "&#38;", while "CPU >"
  // finds nothing.
  const Case cases[] = {
      {"tarnwick's own search",
       criterion(0, title, "contains", "[kuma] web") +
           criterion(1, "12", "equals", "notold", "AND"),
       200,
       "",
       {1, 2}},
      {"anchored title", criterion(0, title, "contains", "^[kuma] web$"), 200, "", {1}},
      {"title ignores case", criterion(0, title, "contains", "[KUMA] WEB$"), 200, "", {1}},
      {"% is a wildcard", criterion(0, title, "contains", "kuma]%shop"), 200, "", {2}},
      {"_ is literal", criterion(0, title, "contains", "kuma]_web"), 200, "", {}},
      {"& matches its stored form", criterion(0, title, "contains", "90% & db1"), 200, "", {4}},
      {"> misses its stored form", criterion(0, title, "contains", "CPU >"), 200, "", {}},
      {"the value is trimmed", criterion(0, title, "contains", "  ^[kuma] db$ "), 200, "", {3}},
      {"equals on the title compares the id", criterion(0, title, "equals", "2"), 200, "", {2}},
      {"old statuses", criterion(0, "12", "equals", "old"), 200, "", {3, 6}},
      {"one status", criterion(0, "12", "equals", "2"), 200, "", {2}},
      {"AND NOT",
       criterion(0, title, "contains", "[kuma]") +
           criterion(1, "12", "equals", "notold", "AND NOT"),
       200,
       "",
       {3, 6}},
      {"AND binds tighter than OR",
       criterion(0, title, "contains", "db") + criterion(1, "12", "equals", "old", "AND") +
           criterion(2, title, "contains", "mail", "OR"),
       200,
       "",
       {3, 6}},
      {"an empty value is dropped", criterion(0, title, "contains", ""), 200, "", {3, 6, 1, 2, 4}},
      {"trashed tickets only with is_deleted=1", "&is_deleted=1", 200, "", {5}},
      {"sort by id, newest first", "&sort=2&order=DESC", 200, "", {6, 4, 3, 2, 1}},
      {"a page smaller than the total", "&range=0-1", 206, "", {3, 6}},
      {"a page starting at the total", "&range=5-9", 206, "", {}},
      {"a page starting past the total", "&range=6-9", 400, "ERROR_RANGE_EXCEED_TOTAL", {}},
      {"a malformed range", "&range=a-b", 400, "ERROR", {}},
      {"bad field id", criterion(0, "9999", "contains", "x"), 400, "ERROR", {}},
      {"field not a number", criterion(0, "name", "contains", "x"), 400, "ERROR", {}},
      {"missing value key",
       "&criteria%5B0%5D%5Bfield%5D=1&criteria%5B0%5D%5Bsearchtype%5D=contains",
       400,
       "ERROR",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const reply r = search(c.query);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(errorCode(r), c.code) << r.body;
    // Errors have an array for a body, so there are no rows or counts to compare.
    if (!c.code.empty()) continue;
    const json::value v = bodyJson(r);
    ASSERT_TRUE(v.is_object()) << r.body;
    EXPECT_EQ(rowIds(v), c.ids);
    // count is the number of rows on this page; totalcount, used below, covers the whole result.
    EXPECT_EQ(v.at("count").as_int64(), static_cast<std::int64_t>(c.ids.size()));
    EXPECT_EQ(v.as_object().contains("data"), !c.ids.empty()) << "no rows, no data member";
    EXPECT_EQ(r.header("Accept-Range"), "Ticket 1000");
    const auto range = std::string(v.at("content-range").as_string());
    // With nothing found the last row is 0 + 0 - 1, which gives "0--1/0" in the body, and the
    // Content-Range header is left out. An empty page of a larger result still has the header.
    if (v.at("totalcount").as_int64() > 0) {
      EXPECT_EQ(r.header("Content-Range"), range);
    } else {
      EXPECT_EQ(range, "0--1/0");
      EXPECT_FALSE(r.header("Content-Range"));
    }
  }
}

// Looks at one full row, where the other search tests compare ids only. The search for "CPU" finds
// ticket 4 alone.
TEST_F(standinSearchTest, RowsCarryNumbersAndTheStoredTitle) {
  const reply r = search(criterion(0, "1", "contains", "CPU"));
  const json::value v = bodyJson(r);
  ASSERT_TRUE(v.is_object()) << r.body;
  EXPECT_EQ(v.at("sort"), json::array{1});
  EXPECT_EQ(v.at("order"), json::array{"ASC"});
  EXPECT_EQ(v.at("content-range"), "0-0/1");
  const json::object& row = v.at("data").at(0).as_object();
  std::vector<std::string> columns;
  // A JSON object from Boost keeps the order in which its members were read, so this compares the
  // order of the columns on the wire and not just their names.
  for (const auto& [key, value] : row) columns.emplace_back(key);
  EXPECT_EQ(columns,
            (std::vector<std::string>{"2", "1", "12", "19", "15", "3", "4", "5", "7", "18"}))
      << "the ID first, then the title and the shipped display preferences";
  EXPECT_EQ(row.at("2"), 4);
  EXPECT_TRUE(row.at("2").is_int64());
  // The row shows the stored form, where '>' and '&' are numeric entities, not the text that was
  // passed to addTicket.
  EXPECT_EQ(row.at("1"), "CPU &#62; 90% &#38; db1");
  EXPECT_EQ(row.at("12"), 1);
  EXPECT_TRUE(isGlpiDate(row.at("19"))) << row.at("19");
  EXPECT_TRUE(row.at("4").is_null()) << "no requester unless the input names one";
}

// The fixture leaves 5 tickets outside the trash and 20 are added, so the total is 25 and a search
// without a range stops after 20. That makes it a partial answer, 206.
TEST_F(standinSearchTest, TheDefaultPageIsTwentyRows) {
  for (int i = 0; i < 20; ++i) glpi.addTicket("more " + std::to_string(i), "x");
  const reply r = search("");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.header("Content-Range"), "0-19/25");
  EXPECT_EQ(bodyJson(r).at("count"), 20);
}

// Follows one title through its forms: sent plain, answered and searched in the encoded form, and
// given back plain by tickets().
TEST_F(standinTest, CreatesTicketsStoredHtmlEncoded) {
  const reply created = send(
      withJson("POST", "/Ticket",
               R"({"input":{"content":"down <now> & out","name":"[kuma] web & co","type":1}})"));
  EXPECT_EQ(created.status, 201);
  // The raw string needs its x delimiter because the message ends in (1) followed by a quote,
  // which would close a plain raw string.
  EXPECT_EQ(created.body,
            R"x({"id":1,"message":"Item successfully added: [kuma] web &#38; co (1)"})x");
  EXPECT_EQ(created.header("Location"), glpi.baseURL() + "/Ticket/1");
  // Leaves out name and type, so that the second ticket shows the defaults checked below.
  EXPECT_EQ(send(withJson("POST", "/Ticket", R"({"input":{"content":"no name or type"}})")).status,
            201);

  const auto tickets = glpi.tickets();
  ASSERT_EQ(tickets.size(), 2u);
  // tickets() returns the text as a person reads it, while the reply above and the search row
  // below carry "&#38;".
  EXPECT_EQ(tickets[0].name, "[kuma] web & co");
  EXPECT_EQ(tickets[0].content, "down <now> & out");
  EXPECT_EQ(tickets[0].status, 1);
  EXPECT_EQ(tickets[1].name, "no name or type") << "GLPI names an untitled ticket after its text";
  EXPECT_EQ(tickets[1].type, 1) << "incident by default";

  // The value goes out as "web+%26+co"; an unescaped '&' would cut it short at "web ".
  const reply found = send(
      {.path = "/search/Ticket?" + criterion(0, "1", "contains", "web & co"), .headers = auth()});
  EXPECT_EQ(bodyJson(found).at("data").at(0).at("1"), "[kuma] web &#38; co");
}

// A missing or empty description gets as far as the add and fails there, while a body without a
// usable input object is turned away before it.
TEST_F(standinTest, RefusesTicketsWithoutDescriptionOrInput) {
  struct Case {
    const char* name;
    sent request;
    std::string code;
  };
  const Case cases[] = {
      {"no content", withJson("POST", "/Ticket", R"({"input":{"name":"x"}})"), "ERROR_GLPI_ADD"},
      {"empty content", withJson("POST", "/Ticket", R"({"input":{"name":"x","content":""}})"),
       "ERROR_GLPI_ADD"},
      {"no input", withJson("POST", "/Ticket", R"({"name":"x","content":"y"})"), "ERROR_BAD_ARRAY"},
      {"input not an object", withJson("POST", "/Ticket", R"({"input":"x"})"), "ERROR_BAD_ARRAY"},
      {"input a list (not modelled)", withJson("POST", "/Ticket", R"({"input":[{"content":"y"}]})"),
       "ERROR_BAD_ARRAY"},
      {"a body not sent as JSON is ignored",
       {"POST", "/Ticket", auth() + "Content-Type: text/plain\r\n", R"({"input":{"content":"y"}})"},
       "ERROR_BAD_ARRAY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const reply r = send(c.request);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(errorCode(r), c.code) << r.body;
  }
  // A refusal must not leave a half-made ticket behind, whichever check raised it.
  EXPECT_TRUE(glpi.tickets().empty());
}

// A follow-up finds its ticket through the input alone. Posting below /Ticket/1 without items_id
// is refused, and so is an items_id without its itemtype, except through the old TicketFollowup
// route, which takes tickets_id.
TEST_F(standinTest, AddsFollowupsOnlyWhenTheInputNamesTheTicket) {
  glpi.addTicket("[kuma] web", "a");
  // Ticket 2 starts as solved, to show that an ordinary follow-up does not reopen it.
  glpi.addTicket("[kuma] db", "b", 5);
  struct Case {
    const char* name;
    sent request;
    int status;
    std::string code;
  };
  const Case cases[] = {
      {"sub-item naming its ticket",
       withJson("POST", "/Ticket/1/ITILFollowup",
                R"({"input":{"content":"one","items_id":1,"itemtype":"Ticket"}})"),
       201, ""},
      {"direct, id as text, type in lower case",
       withJson("POST", "/ITILFollowup",
                R"({"input":{"content":"two","items_id":"1","itemtype":"ticket"}})"),
       201, ""},
      {"the deprecated alias",
       withJson("POST", "/TicketFollowup", R"({"input":{"content":"three","tickets_id":1}})"), 201,
       ""},
      {"to a solved ticket, which stays solved",
       withJson("POST", "/ITILFollowup",
                R"({"input":{"content":"four","items_id":2,"itemtype":"Ticket"}})"),
       201, ""},
      {"the URL's ticket id is ignored",
       withJson("POST", "/Ticket/1/ITILFollowup", R"({"input":{"content":"x"}})"), 400,
       "ERROR_GLPI_ADD"},
      {"a ticket id without the item type",
       withJson("POST", "/ITILFollowup", R"({"input":{"content":"x","items_id":1}})"), 400,
       "ERROR_GLPI_ADD"},
      {"no such ticket",
       withJson("POST", "/ITILFollowup",
                R"({"input":{"content":"x","items_id":99,"itemtype":"Ticket"}})"),
       400, "ERROR_GLPI_ADD"},
      {"no description",
       withJson("POST", "/ITILFollowup",
                R"({"input":{"content":"","items_id":1,"itemtype":"Ticket"}})"),
       400, "ERROR_GLPI_ADD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const reply r = send(c.request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(errorCode(r), c.code) << r.body;
    if (c.status == 201) {
      // The id is taken from the reply and then used to rebuild the whole body and the Location,
      // so the table needs no follow-up ids. Location names ITILFollowup for the nested and the
      // deprecated route too.
      const auto id = bodyJson(r).at("id").as_int64();
      EXPECT_EQ(r.body, R"({"id":)" + std::to_string(id) + R"(,"message":""})");
      EXPECT_EQ(r.header("Location"), glpi.baseURL() + "/ITILFollowup/" + std::to_string(id));
    }
  }
  // The four accepted cases left one follow-up each, in table order; the refused ones left none.
  const auto followups = glpi.followups();
  ASSERT_EQ(followups.size(), 4u);
  const std::pair<std::int64_t, std::string> want[] = {
      {1, "one"}, {1, "two"}, {1, "three"}, {2, "four"}};
  for (std::size_t i = 0; i < followups.size(); ++i) {
    EXPECT_EQ(followups[i].ticketId, want[i].first);
    EXPECT_EQ(followups[i].content, want[i].second);
  }
  // Index 1 is ticket 2. It was solved before its follow-up and still is.
  EXPECT_EQ(glpi.tickets()[1].status, 5);
}

// The cases run in order on one ticket, so each starts from the status the one before left: 5,
// then 2, then 6. The last asks for a ticket that does not exist and has to leave the 6 alone.
TEST_F(standinTest, UpdatesATicketByTheUrlOrTheInputId) {
  glpi.addTicket("[kuma] web", "a");
  struct Case {
    const char* name;
    sent request;
    int status;
    std::string body;
    std::int64_t ticketStatus;  // of ticket 1 afterwards
  };
  // The member is named after the ticket that was changed. In the third case the URL says 99 and
  // the input says 1, and the reply still says "1".
  const std::string solvedOne = R"([{"1":true,"message":""}])";
  const Case cases[] = {
      {"solve", withJson("PUT", "/Ticket/1", R"({"input":{"status":5}})"), 200, solvedOne, 5},
      {"PATCH is PUT", withJson("PATCH", "/Ticket/1", R"({"input":{"status":2}})"), 200, solvedOne,
       2},
      {"the input's id wins", withJson("PUT", "/Ticket/99", R"({"input":{"id":1,"status":6}})"),
       200, solvedOne, 6},
      {"no such ticket", withJson("PUT", "/Ticket/99", R"({"input":{"status":5}})"), 400,
       R"(["ERROR_GLPI_UPDATE",null])", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const reply r = send(c.request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(glpi.tickets()[0].status, c.ticketStatus);
  }
  // Fields outside "input" do not count, so this is an error and not an update of nothing.
  const reply noInput = send(withJson("PUT", "/Ticket/1", R"({"status":5})"));
  EXPECT_EQ(errorCode(noInput), "ERROR_BAD_ARRAY");
}

// Unpacks a gzip body in one call and returns "" for anything incomplete or damaged. The output
// has room for 65536 bytes; a longer text would not reach Z_STREAM_END and would come back as ""
// as well.
std::string gunzipped(const std::string& data) {
  z_stream z{};
  // 15 is the largest window, and adding 16 makes zlib expect a gzip header and trailer in place
  // of its own format.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return "";
  std::string out(1 << 16, '\0');
  // zlib reads through next_in without writing, but declares it as a pointer to non-const.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int result = inflate(&z, Z_FINISH);
  // total_out is the number of bytes written, read before inflateEnd gives up the stream.
  out.resize(z.total_out);
  inflateEnd(&z);
  return result == Z_STREAM_END ? out : "";
}

// Scripts one fault at a time, searches twice and expects the first answer bent and the second
// normal. A fault that stayed on, or was not used up, would show in the second.
TEST_F(standinSearchTest, ScriptedFaultsBendOneAnswerEach) {
  struct Case {
    const char* name;
    fault f;
    int status;
    std::string code;
    std::string header;  // "Name: value" the reply must carry, or ""
  };
  const Case cases[] = {
      {"status and body", {.status = 200, .body = "<html>login</html>"}, 200, "", ""},
      {"session rejected", {.rejectSession = true}, 401, "ERROR_SESSION_TOKEN_INVALID", ""},
      {"redirect",
       {.redirectStatus = 307, .redirectTo = "http://elsewhere/"},
       307,
       "",
       "Location: http://elsewhere/"},
      {"partial page", {.partial = true}, 206, "", "Content-Range: 0-0/5"},
      {"gzip", {.gzip = true}, 200, "", "Content-Encoding: gzip"},
      {"delay, then the normal answer", {.delay = 10ms}, 200, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a count the fault is meant for the next request only.
    glpi.script(c.f);
    const reply bent = search("");
    EXPECT_EQ(bent.status, c.status);
    // Unpacked first, so that the same checks on the error code and the total work for the gzip
    // case.
    const std::string body = c.f.gzip ? gunzipped(bent.body) : bent.body;
    EXPECT_EQ(errorCodeOf(body), c.code) << body;
    // A status of 0 means the fault sets none, and then its body is not what the reply should
    // carry.
    if (c.f.status != 0) {
      EXPECT_EQ(body, c.f.body);
    }
    // The total stays 5 in both cases: the partial page holds one row, "0-0/5", but still tells
    // how many there are.
    if (c.f.partial || c.f.gzip) {
      EXPECT_EQ(parsedOrNull(body).at("totalcount"), 5);
    }
    if (!c.header.empty()) {
      const std::size_t colon = c.header.find(": ");
      EXPECT_EQ(bent.header(c.header.substr(0, colon)), c.header.substr(colon + 2));
    }
    const reply after = search("");
    EXPECT_EQ(after.status, 200) << "a fault scripted once bends one answer";
    EXPECT_FALSE(after.header("Content-Encoding"));
  }

  // The count of 2 covers two requests. The third goes through on the same token, so the rejection
  // was played and the session itself was still alive.
  glpi.script({.rejectSession = true}, 2);
  EXPECT_EQ(search("").status, 401);
  EXPECT_EQ(search("").status, 401);
  EXPECT_EQ(search("").status, 200);
}

TEST(standinFaults, DropAndHangLeaveTheClientWithoutAnAnswer) {
  // Held by pointer so that the test can stop it in the middle, while a client is still connected.
  auto glpi = std::make_unique<glpiStandin>();
  const std::string request = wire({.path = "/initSession"});

  glpi->script({.drop = true});
  auto dropped = connection::open(glpi->port());
  ASSERT_TRUE(dropped);
  ASSERT_TRUE(dropped->send(request));
  // Dropped means closed without an answer. This uses the connection directly, as exchange would
  // record the missing reply as a failure.
  EXPECT_TRUE(dropped->peerClosed());

  glpi->script({.hang = true});
  auto hung = connection::open(glpi->port());
  ASSERT_TRUE(hung);
  ASSERT_TRUE(hung->send(request));
  EXPECT_FALSE(hung->readReply(tarnwick::testsupport::bodyRule::byHeaders, 200ms));
  glpi.reset();  // stopping closes the hanging connection
  EXPECT_TRUE(hung->peerClosed());
  // Nothing arrived in the meantime, not even part of a status line.
  EXPECT_TRUE(hung->unread().empty());
}

// A request GLPI carried out and whose answer then went astray, which its client cannot tell
// from one GLPI never saw.
TEST_F(standinTest, HandledFaultsTakeEffectBeforeTheAnswerIsBent) {
  // The same create request is sent under each fault, and the number of new tickets tells whether
  // it was carried out. The first two cases look alike to the client, 502 with the same body, and
  // differ only in that number.
  struct Case {
    const char* name;
    fault f;
    int status;           // 0: no answer at all
    std::size_t tickets;  // made by the request
  };
  const Case cases[] = {
      {"bent only", {.status = 502, .body = "<html>Bad Gateway</html>"}, 502, 0},
      {"handled, then bent",
       {.status = 502, .body = "<html>Bad Gateway</html>", .handled = true},
       502,
       1},
      {"handled, then dropped", {.drop = true, .handled = true}, 0, 1},
      {"handled, then answered late", {.delay = 10ms, .handled = true}, 201, 1},
  };
  const sent create = withJson("POST", "/Ticket", R"({"input":{"name":"x","content":"y"}})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Tickets from earlier cases stay, so the cases compare the difference and not the total.
    const std::size_t before = glpi.tickets().size();
    glpi.script(c.f);
    if (c.status == 0) {
      // No answer is the expected outcome here, so this avoids exchange, which treats it as a
      // failure.
      auto conn = connection::open(glpi.port());
      ASSERT_TRUE(conn);
      ASSERT_TRUE(conn->send(wire(create)));
      EXPECT_TRUE(conn->peerClosed());
    } else {
      EXPECT_EQ(send(create).status, c.status);
    }
    EXPECT_EQ(glpi.tickets().size() - before, c.tickets);
  }
}

// A write GLPI is slow to carry out: the test sees it arrive and held, and it is made once the
// delay ends, though its client gave up and closed the connection long before.
TEST_F(standinTest, AWriteHeldByADelayIsMadeAfterItsClientHasGone) {
  glpi.script({.delay = 5s, .onlyFor = "POST /apirest.php/Ticket"});
  EXPECT_EQ(send({.path = "/search/Ticket", .headers = auth()}).status, 200)
      << "a request the fault is not for";
  EXPECT_EQ(glpi.heldRequests(), 0u);
  {
    auto conn = connection::open(glpi.port());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->send(
        wire(withJson("POST", "/Ticket", R"({"input":{"name":"held","content":"y"}})"))));
    ASSERT_TRUE(tarnwick::testsupport::eventually([&] { return glpi.heldRequests() == 1; }));
    EXPECT_FALSE(conn->readReply(tarnwick::testsupport::bodyRule::byHeaders, 100ms));
  }
  EXPECT_TRUE(glpi.tickets().empty()) << "made before its delay ended";
  ASSERT_TRUE(tarnwick::testsupport::eventually([&] { return glpi.heldRequests() == 0; }, 30s));
  const auto made = glpi.tickets();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].name, "held");
}

// Covers three requests on two connections: two sent together on the first, one on a second.
TEST_F(standinTest, RecordsEveryRequestAsReceived) {
  // The fixture has already opened a session, so its request is cleared first. The connection
  // counter is not reset by this, which is why the test remembers its value.
  glpi.clearRequests();
  const std::uint64_t before = glpi.connectionsAccepted();
  auto conn = connection::open(glpi.port());
  ASSERT_TRUE(conn);
  const std::string body = R"({"input":{"content":"x"}})";
  // Both requests go out in one write, before any reply is read, so they also check that the
  // second is not lost behind the body of the first.
  ASSERT_TRUE(conn->send(
      wire({"POST", "/Ticket?a=%5B1%5D", "content-type: application/json\r\n" + auth(), body}) +
      wire({.path = "/Nothing"})));
  // One read for each request; they have to be taken off in order, since both replies come over
  // the same connection.
  ASSERT_TRUE(conn->readReply());
  ASSERT_TRUE(conn->readReply());
  send({.path = "/search/Ticket"});

  const auto requests = glpi.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/apirest.php/Ticket?a=%5B1%5D");
  EXPECT_EQ(requests[0].body, body);
  // Names keep the spelling and order they were sent in, content-type in small letters included,
  // while the lookup by name below ignores case.
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Host", "127.0.0.1"},
      {"content-type", "application/json"},
      {"App-Token", "app"},
      {"Session-Token", token},
      {"Content-Length", std::to_string(body.size())}};
  EXPECT_EQ(requests[0].headers, headers);
  EXPECT_EQ(requests[0].header("CONTENT-TYPE"), "application/json");
  EXPECT_FALSE(requests[0].header("Authorization"));
  EXPECT_EQ(requests[1].connection, requests[0].connection) << "kept alive";
  EXPECT_NE(requests[2].connection, requests[0].connection);
  // One connection for the pair and one for the search that send() opened.
  EXPECT_EQ(glpi.connectionsAccepted(), before + 2);
}

// One HTTPS exchange with the certificate checked as a careful client checks it.
std::expected<std::string, std::string> tlsInitSession(const glpiStandin& glpi) {
  namespace asio = boost::asio;
  namespace ssl = asio::ssl;
  namespace bhttp = boost::beast::http;
  // Declared before the stream, which refers to it, so it is destroyed after it.
  asio::io_context io;
  ssl::context context(ssl::context::tls_client);
  boost::system::error_code ec;
  context.load_verify_file(glpi.certificateFile(), ec);
  if (ec) return std::unexpected("load_verify_file: " + ec.message());
  ssl::stream<asio::ip::tcp::socket> stream(io, context);
  stream.set_verify_mode(ssl::verify_peer);
  stream.set_verify_callback(ssl::host_name_verification("localhost"));
  SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
  stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), glpi.port()}, ec);
  // From here ec carries the first failure along: each further step runs only while it is clear,
  // and its message names the stage.
  if (!ec) stream.handshake(ssl::stream_base::client, ec);
  if (ec) return std::unexpected("handshake: " + ec.message());
  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/apirest.php/initSession", 11};
  req.set(bhttp::field::host, "localhost");
  req.set(bhttp::field::authorization, "user_token user-token");
  bhttp::write(stream, req, ec);
  boost::beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> res;
  if (!ec) bhttp::read(stream, buffer, res, ec);
  if (ec) return std::unexpected("exchange: " + ec.message());
  // Status and body in one string, so the caller can check both with a single prefix such as "200
  // {".
  return std::to_string(res.result_int()) + " " + res.body();
}

TEST(standinTls, ServesHttpsWithACertificateForLocalhost) {
  std::string certificate;
  {
    glpiStandin glpi{{.tls = true}};
    certificate = glpi.certificateFile();
    EXPECT_TRUE(glpi.baseURL().starts_with("https://127.0.0.1:"));
    // The handshake has to succeed with full checks, so this covers the certificate's name, dates
    // and signature as well as the answer.
    const auto answer = tlsInitSession(glpi);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->starts_with(R"(200 {"session_token":")")) << *answer;
  }
  EXPECT_FALSE(std::filesystem::exists(certificate)) << "removed at stop";
}

// Starts the real program, configured through the environment alone, and takes it from first
// connection to exit. No app token is set, so the requests carry none.
TEST(standinProcess, ServesTheApiAndTheControlRoutesUntilTerminated) {
  const std::uint16_t port = tarnwick::testsupport::freeLoopbackPort();
  auto child = tarnwick::testsupport::process::spawn(
      GLPI_STANDIN_BINARY,
      {"GLPI_STANDIN_PORT=" + std::to_string(port), "GLPI_STANDIN_USER_TOKEN=u"});
  ASSERT_TRUE(child) << child.error();
  auto first = connection::open(port);  // waits until it listens
  ASSERT_TRUE(first) << first.error();

  const reply session =
      exchange(port, {.path = "/initSession", .headers = "Authorization: user_token u\r\n"});
  const std::string token = std::string(bodyJson(session).at("session_token").as_string());
  const std::string auth = "Session-Token: " + token + "\r\nContent-Type: application/json\r\n";
  // The '!' makes wire use the path as it stands, outside /apirest.php, where the control routes
  // are. They need no session.
  const reply group = exchange(
      port, {"POST", "!/_standin/items", "", R"({"itemtype":"Group","fields":{"name":"ops"}})"});
  EXPECT_EQ(group.body, R"({"id":1})");
  // A field holding a list is refused, and the group made just before keeps id 1 for the ticket
  // below.
  EXPECT_EQ(exchange(port, {"POST", "!/_standin/items", "",
                            R"({"itemtype":"Group","fields":{"name":["ops"]}})"})
                .status,
            400);
  EXPECT_EQ(exchange(port, {"POST", "/Ticket", auth,
                            R"({"input":{"name":"a & b","content":"c","_groups_id_assign":1}})"})
                .status,
            201);
  EXPECT_EQ(exchange(port, {"POST", "/ITILFollowup", auth,
                            R"({"input":{"content":"d","items_id":1,"itemtype":"Ticket"}})"})
                .status,
            201);

  // The ticket's status is 2, not 1, because a group was assigned on creation. The name comes back
  // plain, and the follow-up's text is listed with its ticket.
  const reply tickets = exchange(port, {.path = "!/_standin/tickets"});
  EXPECT_EQ(bodyJson(tickets), json::parse(R"([{"id":1,"name":"a & b","content":"c","status":2,
      "entities_id":0,"itilcategories_id":0,"urgency":3,"impact":3,"requesttypes_id":1,
      "actors":[{"itemtype":"Group","id":1,"type":2}],"followups":["d"]}])"));
  const reply stats = exchange(port, {.path = "!/_standin/stats"});
  // initSession, the ticket and the follow-up make 3; the connection opened first sent no request.
  EXPECT_EQ(bodyJson(stats).at("requests"), 3) << "control routes are not counted";
  EXPECT_EQ(exchange(port, {.method = "POST", .path = "!/_standin/forget-sessions"}).status, 200);
  // The token that worked above is now unknown, so the session was really dropped in the running
  // process.
  EXPECT_EQ(exchange(port, {"POST", "/Ticket", auth, R"({"input":{"content":"c"}})"}).status, 401);

  // SIGTERM ends the sigwait in main, which then returns 0; a process killed by the signal would
  // not report a normal exit.
  ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
  EXPECT_EQ(child->wait(5s), 0);
}

// ---- what differs between GLPI 10 and 11, and what a person in GLPI does ----

// A stand-in answering as one GLPI release, with a session open as tarnwick would hold one.
struct releaseSession {
  explicit releaseSession(int version)
      : standin{{.version = version, .appToken = "app", .userToken = "user"}} {}

  glpiStandin standin;
  // Declared after standin because open() sends a request to it during construction.
  std::string token = open();

  // Returns a new token without storing it. A test decides when to switch, and can keep the older
  // one to act as a session that began earlier.
  std::string open() const {
    const json::value v =
        bodyJson(send({.path = "/initSession",
                       .headers = "App-Token: app\r\nAuthorization: user_token user\r\n"}));
    return v.is_object() ? std::string(v.at("session_token").as_string()) : "";
  }
  std::string auth() const { return "App-Token: app\r\nSession-Token: " + token + "\r\n"; }
  reply send(const sent& s) const { return exchange(standin.port(), s); }
  // Takes a JSON value and serialises it, so titles with quotes or non-ASCII letters need no
  // escaping by hand.
  reply sendJson(std::string method, std::string path, const json::value& body) const {
    return send({std::move(method), std::move(path), auth() + "Content-Type: application/json\r\n",
                 json::serialize(body)});
  }
  // The text comes second and has a default, since most tests are about the title.
  reply create(std::string_view name, std::string_view content = "down") const {
    return sendJson("POST", "/Ticket",
                    json::object{{"input", json::object{{"name", name}, {"content", content}}}});
  }
  reply followup(std::int64_t ticket, std::string_view content) const {
    return sendJson("POST", "/ITILFollowup",
                    json::object{{"input", json::object{{"itemtype", "Ticket"},
                                                        {"items_id", ticket},
                                                        {"content", content}}}});
  }
  // Extra headers have to be whole lines ending in "\r\n", as they are put straight behind the
  // session's.
  reply read(std::int64_t ticket, std::string_view extraHeaders = "") const {
    return send({.path = "/Ticket/" + std::to_string(ticket),
                 .headers = auth() + std::string(extraHeaders)});
  }
  // Puts the query directly behind the '?', so a caller drops the leading '&' of criterion().
  // Unlike the fixture's search it does not add is_deleted.
  reply search(const std::string& query) const {
    return send({.path = "/search/Ticket?" + query, .headers = auth()});
  }
};

// Repeats whole pieces, which a fill constructor cannot do for a letter that takes two bytes.
std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Sends a title through the API and compares its stored form, its readable form and the message of
// the reply. Release 10 encodes and cuts; release 11 keeps the text, encodes only the message, and
// refuses what is too long.
TEST(standinReleases, StoreTitlesByTheirOwnRules) {
  // Together with "[kuma] " this is 7 + 245 = 252 characters, so just three of the encoded '<',
  // "&#60;", fit below 255. The title ends in "&#6", an entity cut in half.
  const std::string filler(245, 'a');
  // 255 characters but 510 bytes in UTF-8, so a limit counted in bytes would cut or refuse it.
  const std::string e255 = repeated("\u00e9", 255);
  struct Case {
    const char* name;
    int version;
    std::string sent;
    std::string stored;   // what a search row carries; "" when the create is refused
    std::string shown;    // what GLPI's pages and X-GLPI-Sanitized-Content: false show
    std::string message;  // of the creation reply
  };
  const Case cases[] = {
      {"10 encodes & < > and keeps quotes", 10, R"(a & b <c> "q")", R"(a &#38; b &#60;c&#62; "q")",
       R"(a & b <c> "q")", R"(Item successfully added: a &#38; b &#60;c&#62; "q" (1))"},
      {"10 keeps text that already looks encoded", 10, "m &#38; x", "m &#38; x", "m & x",
       "Item successfully added: m &#38; x (1)"},
      {"10 encodes the & of an entity it does not use", 10, "x &amp; y <z>",
       "x &#38;amp; y &#60;z&#62;", "x &amp; y <z>",
       "Item successfully added: x &#38;amp; y &#60;z&#62; (1)"},
      {"10 cuts the encoded title to 255 characters, splitting an entity", 10,
       "[kuma] " + filler + "<b>&c", "[kuma] " + filler + "&#6", "[kuma] " + filler + "&#6",
       "Item successfully added: [kuma] " + filler + "&#6 (1)"},
      {"10 counts characters, not bytes", 10, e255 + "\u00e9", e255, e255,
       "Item successfully added: " + e255 + " (1)"},
      {"11 keeps the title as sent", 11, R"(a & b <c> &amp; "q" 's)", R"(a & b <c> &amp; "q" 's)",
       R"(a & b <c> &amp; "q" 's)",
       "Item successfully added: a &amp; b &lt;c&gt; &amp;amp; &quot;q&quot; &#039;s"},
      {"11 takes 255 characters", 11, e255, e255, e255, "Item successfully added: " + e255},
      {"11 refuses 256", 11, "[kuma] " + std::string(249, 'a'), "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    releaseSession glpi(c.version);
    const reply created = glpi.create(c.sent);
    const json::value found = bodyJson(glpi.search("sort=2"));
    // An empty stored form marks the refused title, 7 + 249 = 256 characters. It must leave no
    // ticket, and addTicket has to refuse it by throwing.
    if (c.stored.empty()) {
      EXPECT_EQ(created.status, 400);
      EXPECT_EQ(errorCode(created), "ERROR_GLPI_ADD");
      EXPECT_NE(created.body.find("Data too long for column 'name'"), std::string::npos)
          << created.body;
      EXPECT_TRUE(glpi.standin.tickets().empty());
      EXPECT_EQ(found.at("totalcount"), 0);
      EXPECT_THROW(glpi.standin.addTicket(c.sent, "x"), std::invalid_argument);
      continue;
    }
    EXPECT_EQ(created.status, 201) << created.body;
    EXPECT_EQ(bodyJson(created).at("message"), json::string(c.message));
    EXPECT_EQ(found.at("data").at(0).at("1"), json::string(c.stored));
    EXPECT_EQ(bodyJson(glpi.read(1)).at("name"), json::string(c.stored));
    // With this header the same item is read in its readable form, which differs from the stored
    // one only where release 10 encoded something.
    EXPECT_EQ(bodyJson(glpi.read(1, "X-GLPI-Sanitized-Content: false\r\n")).at("name"),
              json::string(c.shown));
    EXPECT_EQ(glpi.standin.tickets().at(0).name, c.shown);

    const std::int64_t added = glpi.standin.addTicket(c.sent, "by hand");
    // Ids start at 1 and no ticket is taken out of the list, so ticket n is at index n - 1.
    EXPECT_EQ(glpi.standin.tickets().at(static_cast<std::size_t>(added - 1)).name, c.shown)
        << "a ticket made in GLPI's pages follows the same rules";
  }
}

// Changes an existing title to one of 307 characters. Release 10 cuts it to 255 and reports
// success; release 11 refuses the update and has to leave the old name in place.
TEST(standinReleases, RenameByTheSameRules) {
  const std::string longName = "[kuma] " + std::string(300, 'b');
  struct Case {
    int version;
    int status;
    std::string code;
    std::string name;  // of ticket 1 afterwards
  };
  const Case cases[] = {
      {10, 200, "", longName.substr(0, 255)},
      {11, 400, "ERROR_GLPI_UPDATE", "[kuma] web"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    releaseSession glpi(c.version);
    glpi.standin.addTicket("[kuma] web", "x");
    const reply r = glpi.sendJson("PUT", "/Ticket/1",
                                  json::object{{"input", json::object{{"name", longName}}}});
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(errorCode(r), c.code) << r.body;
    EXPECT_EQ(glpi.standin.tickets().at(0).name, c.name);
  }
}

// Compares how the typed value and the stored title meet. Release 10 decodes the value and encodes
// only '&' again, so '&' finds its ticket and '>' cannot; release 11 compares the text as it was
// typed.
TEST(standinReleases, SearchTitlesInTheFormEachStores) {
  struct Case {
    int version;
    std::string title;  // made in GLPI
    std::string value;  // of criteria[0][value], field 1, contains
    bool found;
  };
  const Case cases[] = {
      {10, "[kuma] web & co", "web & co", true},
      {10, "[kuma] web & co", "web &#38; co", true},  // decoded, then '&' encoded again
      {10, "cpu > 90", "> 90", false},                // '>' is never encoded again
      {10, "cpu > 90", "&#62; 90", false},
      {10, "a &lt; b", "&lt;", false},  // kept as sent, but the value decodes to '<'
      {10, "[kuma] webshop", "^[kuma] web$", false},
      {10, "[kuma] webshop", "shop$", true},
      {11, "[kuma] web & co", "web & co", true},
      {11, "[kuma] web & co", "web &#38; co", false},  // GLPI 10's form finds nothing
      {11, "cpu > 90", "> 90", true},
      {11, "x &amp; y", "&amp;", true},
      {11, "[kuma] webshop", "^[kuma] web$", false},
      {11, "[kuma] webshop", "^[KUMA] WEB", true},
      {11, "[kuma] webshop", "web$", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + " " + c.title + " / " + c.value);
    releaseSession glpi(c.version);
    glpi.standin.addTicket(c.title, "x");
    // substr(1) removes the '&' that criterion() starts with, as this search puts the query right
    // behind the '?'.
    const reply r = glpi.search(criterion(0, "1", "contains", c.value).substr(1));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(bodyJson(r).at("totalcount"), c.found ? 1 : 0) << r.body;
  }
}

// Ids first..last, counting down when last < first.
std::vector<std::int64_t> idRun(std::int64_t first, std::int64_t last) {
  std::vector<std::int64_t> ids;
  // Has no end condition; the return inside ends it once last has been added. idRun(22, 3) gives
  // 20 ids, and equal bounds give one.
  for (std::int64_t id = first;; id += first <= last ? 1 : -1) {
    ids.push_back(id);
    if (id == last) return ids;
  }
}

// Shows where the default order differs: release 10 sorts by title and reports sort 1, release 11
// goes by id and reports sort 0. An explicit sort=1 or sort=2 makes either follow the request.
TEST(standinReleases, PageUnsortedSearchesInTheirOwnOrder) {
  struct Case {
    int version;
    std::string query;
    int status;
    std::string code;
    // Last is first plus the number of rows, minus 1. For range=22-30 there are none, so it reads
    // "22-21/22"; one step further, at 23, the request is an error.
    std::string range;  // Content-Range
    std::vector<std::int64_t> ids;
    std::int64_t sort;  // the reply's "sort" member
  };
  // 22 tickets whose titles run backwards: ticket 1 is "ticket v", ticket 22 "ticket a".
  const Case cases[] = {
      {10, "", 206, "", "0-19/22", idRun(22, 3), 1},
      {10, "range=0-49", 200, "", "0-21/22", idRun(22, 1), 1},
      {10, "range=20-29", 206, "", "20-21/22", {2, 1}, 1},
      {10, "range=22-30", 206, "", "22-21/22", {}, 1},
      {10, "range=23-30", 400, "ERROR_RANGE_EXCEED_TOTAL", "", {}, 0},
      {10, "sort=2", 206, "", "0-19/22", idRun(1, 20), 2},
      {11, "", 206, "", "0-19/22", idRun(1, 20), 0},
      {11, "range=20-29", 206, "", "20-21/22", {21, 22}, 0},
      {11, "range=0-49", 200, "", "0-21/22", idRun(1, 22), 0},
      {11, "range=23-30", 400, "ERROR_RANGE_EXCEED_TOTAL", "", {}, 0},
      {11, "sort=1", 206, "", "0-19/22", idRun(22, 3), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + " ?" + c.query);
    releaseSession glpi(c.version);
    // 'v' down to 'a' is 22 letters, so the titles run against the ids and an order by title
    // cannot be taken for one by id.
    for (char letter = 'v'; letter >= 'a'; --letter)
      glpi.standin.addTicket(std::string("ticket ") + letter, "x");
    const reply r = glpi.search(c.query);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(errorCode(r), c.code) << r.body;
    if (!c.code.empty()) {
      EXPECT_NE(r.body.find("Provided range exceed total count of data: 22"), std::string::npos);
      // A refused range has no rows or Content-Range to compare, only the total in its message.
      continue;
    }
    const json::value v = bodyJson(r);
    EXPECT_EQ(r.header("Content-Range"), c.range);
    EXPECT_EQ(v.at("totalcount"), 22);
    EXPECT_EQ(rowIds(v), c.ids);
    EXPECT_EQ(v.at("sort"), json::array{c.sort});
  }
}

// While the database is down both releases answer in HTML, whatever the request. Release 10 does
// so with status 200, so a client that looks at the status alone would take it for success.
TEST(standinReleases, AnswerEveryCallWithAnHtmlPageWhileTheDatabaseIsDown) {
  struct Case {
    int version;
    int status;
    std::string title;
  };
  const Case releases[] = {{10, 200, "<title>Mysql Error - GLPI</title>"},
                           {11, 500, "<title>Error - GLPI</title>"}};
  for (const Case& c : releases) {
    SCOPED_TRACE(c.version);
    releaseSession glpi(c.version);
    glpi.standin.addTicket("[kuma] web", "x");
    // Set after the session was opened and the ticket made, so the calls would succeed if the
    // database were up.
    glpi.standin.setDatabaseDown(true);
    const std::string asJson = "Content-Type: application/json\r\n";
    // Holds one call of each kind, including two that would otherwise be settled early: a GET with
    // a body, which is normally refused, and OPTIONS, which normally needs no token.
    const sent calls[] = {
        {.path = "/initSession", .headers = "App-Token: app\r\nAuthorization: user_token user\r\n"},
        {.path = "/search/Ticket", .headers = glpi.auth()},
        {"POST", "/Ticket", glpi.auth() + asJson,
         R"({"input":{"name":"[kuma] db","content":"x"}})"},
        {"PUT", "/Ticket/1", glpi.auth() + asJson, R"({"input":{"status":5}})"},
        {"POST", "/ITILFollowup", glpi.auth() + asJson,
         R"({"input":{"itemtype":"Ticket","items_id":1,"content":"up"}})"},
        {.path = "/Ticket/1", .headers = glpi.auth()},
        {.path = "/search/Ticket", .headers = glpi.auth(), .body = "{}"},  // before the body check
        {.path = "/killSession", .headers = glpi.auth()},
        {.method = "OPTIONS", .path = "/Ticket"},
    };
    for (const sent& call : calls) {
      SCOPED_TRACE(call.method + " " + call.path);
      const reply r = glpi.send(call);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.header("Content-Type"), "text/html; charset=UTF-8");
      EXPECT_NE(r.body.find(c.title), std::string::npos) << r.body;
      // parsedOrNull gives null for a body that does not parse, so this fails if the page were
      // JSON after all.
      EXPECT_TRUE(parsedOrNull(r.body).is_null()) << "no JSON at all";
    }
    // Brought back up to see that none of the calls above took effect behind the error page: one
    // ticket, still new, and no follow-up. The old token still works, so killSession did nothing
    // either.
    glpi.standin.setDatabaseDown(false);
    const auto tickets = glpi.standin.tickets();
    ASSERT_EQ(tickets.size(), 1u) << "nothing was created";
    EXPECT_EQ(tickets[0].status, 1) << "nothing was solved";
    EXPECT_TRUE(glpi.standin.followups().empty());
    EXPECT_EQ(glpi.search("").status, 200) << "the session outlives the outage";
  }
}

// Moves one ticket through a fixed series of steps, each starting from the state the last one
// left. Closing sets both dates, going back to solved drops the close date, and reopening drops
// both.
TEST(standinReleases, KeepSolveAndCloseDatesAsATicketMovesOn) {
  // Who makes the change: a client through PUT, a person in GLPI through setTicketStatus, or a
  // follow-up through the API.
  enum class by { api, technician, followup };
  struct Step {
    const char* name;
    by how;
    std::int64_t status;  // wanted, or of the ticket after a follow-up
    bool solveDate;
    bool closeDate;
  };
  const Step steps[] = {
      {"closed through the API", by::api, 6, true, true},
      {"a follow-up on a closed ticket", by::followup, 6, true, true},
      {"solved again, which drops the close date", by::api, 5, true, false},
      {"a follow-up on a solved ticket", by::followup, 5, true, false},
      {"a technician closes it", by::technician, 6, true, true},
      {"a technician reopens it", by::technician, 2, false, false},
      {"solved through the API", by::api, 5, true, false},
  };
  for (const int version : {10, 11}) {
    SCOPED_TRACE(version);
    releaseSession glpi(version);
    const std::int64_t id = glpi.standin.addTicket("[kuma] web", "x");
    // A second ticket that no step touches, to catch a change or a follow-up landing on the wrong
    // one.
    const std::int64_t other = glpi.standin.addTicket("[kuma] db", "x");
    // Counts the follow-ups sent, so the check at the end does not depend on how many steps there
    // are.
    int notes = 0;
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      if (step.how == by::api) {
        const reply r =
            glpi.sendJson("PUT", "/Ticket/" + std::to_string(id),
                          json::object{{"input", json::object{{"status", step.status}}}});
        EXPECT_EQ(r.status, 200) << r.body;
      } else if (step.how == by::technician) {
        EXPECT_TRUE(glpi.standin.setTicketStatus(id, step.status));
      } else {
        EXPECT_EQ(glpi.followup(id, "up & running").status, 201);
        ++notes;
      }
      const json::value item = bodyJson(glpi.read(id));
      EXPECT_EQ(item.at("status"), step.status);
      // Together with the null check below, the member has to be either a well-formed date or
      // null; an empty string would fail both ways.
      EXPECT_EQ(isGlpiDate(item.at("solvedate")), step.solveDate) << item.at("solvedate");
      EXPECT_EQ(item.at("solvedate").is_null(), !step.solveDate);
      EXPECT_EQ(isGlpiDate(item.at("closedate")), step.closeDate) << item.at("closedate");
      EXPECT_EQ(item.at("closedate").is_null(), !step.closeDate);
      const ticket held = glpi.standin.tickets().at(static_cast<std::size_t>(id - 1));
      EXPECT_EQ(held.solveDate.has_value(), step.solveDate);
      EXPECT_EQ(held.closeDate.has_value(), step.closeDate);
    }
    const auto recorded = glpi.standin.followupsOf(id);
    ASSERT_EQ(recorded.size(), static_cast<std::size_t>(notes));
    EXPECT_EQ(recorded.at(0).content, "up & running");
    EXPECT_TRUE(glpi.standin.followupsOf(other).empty());
    EXPECT_EQ(glpi.standin.tickets().at(static_cast<std::size_t>(other - 1)).status, 1);
    // An unknown ticket and a status of 7 are both reported as false, not thrown.
    EXPECT_FALSE(glpi.standin.setTicketStatus(99, 5));
    EXPECT_FALSE(glpi.standin.setTicketStatus(id, 7));
  }
}

// Reads a ticket that is in the trash, which still answers 200 and shows is_deleted as 1. Only an
// id that was never given out is a 404.
TEST(standinReleases, ReadATicketWithGlpisColumns) {
  for (const int version : {10, 11}) {
    SCOPED_TRACE(version);
    releaseSession glpi(version);
    const std::int64_t id = glpi.standin.addTicket("[kuma] web", "down");
    glpi.standin.trashTicket(id);
    const reply r = glpi.read(id);
    EXPECT_EQ(r.status, 200);
    const json::value item = bodyJson(r);
    ASSERT_TRUE(item.is_object()) << r.body;
    EXPECT_EQ(item.at("id"), id);
    EXPECT_EQ(item.at("name"), "[kuma] web");
    EXPECT_EQ(item.at("content"), "down");
    EXPECT_EQ(item.at("status"), 1);
    EXPECT_TRUE(item.at("closedate").is_null());
    EXPECT_TRUE(item.at("solvedate").is_null());
    EXPECT_EQ(item.at("is_deleted"), 1);
    EXPECT_TRUE(isGlpiDate(item.at("date")));
    EXPECT_TRUE(isGlpiDate(item.at("date_mod")));
    const reply missing = glpi.read(id + 1);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(errorCode(missing), "ERROR_ITEM_NOT_FOUND");
  }
}

// (id, type) of each actor listed below a ticket.
std::set<std::pair<std::int64_t, std::int64_t>> listedActors(const releaseSession& glpi,
                                                             std::int64_t ticket,
                                                             std::string_view link,
                                                             std::string_view idMember) {
  // link is the table below the ticket, Ticket_User or Group_Ticket, and idMember the column that
  // names the actor there, users_id or groups_id.
  const reply r = glpi.send({.path = "/Ticket/" + std::to_string(ticket) + "/" + std::string(link),
                             .headers = glpi.auth()});
  EXPECT_EQ(r.status, 200) << r.body;
  // A set, so the order of the rows does not matter to the comparison.
  std::set<std::pair<std::int64_t, std::int64_t>> out;
  const json::value rows = bodyJson(r);
  // An error body or broken JSON ends as an empty set here, with the status above as the recorded
  // failure when it is not 200.
  if (!rows.is_array()) return out;
  for (const json::value& row : rows.as_array()) {
    out.emplace(row.at(idMember).as_int64(), row.at("type").as_int64());
  }
  return out;
}

// Takes the routing by value and adds the name and text a ticket needs, so callers list only the
// fields they are testing.
reply createRouted(const releaseSession& glpi, json::object routing) {
  routing["name"] = "[kuma] web";
  routing["content"] = "down";
  return glpi.sendJson("POST", "/Ticket", json::object{{"input", std::move(routing)}});
}

// Creates a ticket with every kind of routing, then one whose references lead nowhere. In the
// lists, type 1 is a requester, 2 someone assigned and 3 an observer.
TEST(standinReleases, RouteANewTicketAndKeepOnlyActorsThatExist) {
  using actors = std::set<std::pair<std::int64_t, std::int64_t>>;
  // Users 4 and 5 are there from the start; the test adds entities, categories and groups, but no
  // users.
  constexpr std::int64_t tech = 4;
  constexpr std::int64_t normal = 5;
  for (const int version : {10, 11}) {
    SCOPED_TRACE(version);
    releaseSession glpi(version);
    // Made before the session the tickets are created through.
    const std::int64_t entity = glpi.standin.addItem("Entity", {{"name", "ops"}});
    const std::int64_t category = glpi.standin.addItem("ITILCategory", {{"name", "net"}});
    const std::int64_t oncall = glpi.standin.addItem("Group", {{"name", "oncall"}});
    // The type in small letters is accepted and makes an ordinary group.
    const std::int64_t watchers = glpi.standin.addItem("group", {{"name", "watchers"}});
    // Needed for release 11, whose sessions do not see an entity made after they opened; with the
    // old token the create below would be refused.
    glpi.token = glpi.open();

    const reply routed = createRouted(glpi, {{"entities_id", entity},
                                             {"itilcategories_id", category},
                                             {"urgency", 4},
                                             {"impact", "5"},
                                             {"requesttypes_id", 3},
                                             {"_users_id_requester", normal},
                                             {"_users_id_assign", tech},
                                             {"_groups_id_assign", oncall},
                                             {"_groups_id_observer", watchers}});
    ASSERT_EQ(routed.status, 201) << routed.body;
    const std::int64_t id = bodyJson(routed).at("id").as_int64();
    const json::value item = bodyJson(glpi.read(id));
    EXPECT_EQ(item.at("entities_id"), entity);
    EXPECT_EQ(item.at("itilcategories_id"), category);
    EXPECT_EQ(item.at("urgency"), 4);
    // Sent as the text "5" and read back as a number.
    EXPECT_EQ(item.at("impact"), 5);
    EXPECT_EQ(item.at("requesttypes_id"), 3);
    EXPECT_EQ(item.at("status"), 2) << "someone is assigned";
    EXPECT_EQ(listedActors(glpi, id, "Ticket_User", "users_id"), (actors{{normal, 1}, {tech, 2}}));
    EXPECT_EQ(listedActors(glpi, id, "Group_Ticket", "groups_id"),
              (actors{{oncall, 2}, {watchers, 3}}));
    EXPECT_EQ(glpi.standin.tickets().back().actors.size(), 4u);

    // Category and request source 999 are stored although nothing has that id, while unknown
    // actors are dropped. With nobody left to assign, the status stays 1.
    const reply dangling = createRouted(glpi, {{"itilcategories_id", 999},
                                               {"requesttypes_id", 999},
                                               {"_users_id_requester", 999},
                                               {"_users_id_assign", 999},
                                               {"_groups_id_assign", 999}});
    ASSERT_EQ(dangling.status, 201) << dangling.body;
    const std::int64_t kept = bodyJson(dangling).at("id").as_int64();
    const json::value keptItem = bodyJson(glpi.read(kept));
    EXPECT_EQ(keptItem.at("itilcategories_id"), 999);
    EXPECT_EQ(keptItem.at("requesttypes_id"), 999);
    EXPECT_EQ(keptItem.at("entities_id"), 0);
    EXPECT_EQ(keptItem.at("status"), 1);
    EXPECT_TRUE(listedActors(glpi, kept, "Ticket_User", "users_id").empty());
    EXPECT_TRUE(listedActors(glpi, kept, "Group_Ticket", "groups_id").empty());

    // An unknown entity, unlike an unknown category, makes the create fail.
    const reply nowhere = createRouted(glpi, {{"entities_id", 999}});
    EXPECT_EQ(nowhere.status, 400);
    EXPECT_EQ(errorCode(nowhere), "ERROR_GLPI_ADD");
  }
}

// Release 10 sees a new entity at once, release 11 only in sessions opened afterwards. The test
// checks this for creating, searching and reading.
TEST(standinReleases, SeeAnEntityMadeAfterTheSessionOpenedAsEachReleaseDoes) {
  for (const int version : {10, 11}) {
    SCOPED_TRACE(version);
    releaseSession glpi(version);
    const std::int64_t entity = glpi.standin.addItem("Entity", {{"name", "late"}});
    // Selects the expectation for both releases below, so the same steps serve either.
    const bool sees = version == 10;
    const reply created = createRouted(glpi, {{"entities_id", entity}});
    EXPECT_EQ(created.status, sees ? 201 : 400) << created.body;
    // Made by a session that does see it: the older one does not find it either.
    releaseSession other{version};
    const std::int64_t id = other.standin.addItem("Entity", {{"name", "late"}});
    other.token = other.open();
    // This session began after the first entity was made and before the second, so in release 11
    // it knows one and not the other.
    const std::string older = other.token;
    ASSERT_EQ(createRouted(other, {{"entities_id", id}}).status, 201);
    const std::int64_t later = other.standin.addItem("Entity", {{"name", "later"}});
    ASSERT_EQ(later, id + 1);
    other.token = other.open();
    ASSERT_EQ(createRouted(other, {{"entities_id", later}}).status, 201);
    // Back to the older session for the search: release 10 lists both tickets, release 11 only
    // ticket 1, as ticket 2 belongs to the later entity.
    other.token = older;
    EXPECT_EQ(
        rowIds(bodyJson(other.search("criteria%5B0%5D%5Bfield%5D=1&criteria%5B0%5D%5B"
                                     "searchtype%5D=contains&criteria%5B0%5D%5Bvalue%5D=web"))),
        sees ? (std::vector<std::int64_t>{1, 2}) : (std::vector<std::int64_t>{1}));
    const reply read =
        glpi.send({.path = "/Entity/" + std::to_string(entity), .headers = glpi.auth()});
    EXPECT_EQ(read.status, sees ? 200 : 403) << read.body;
    // A new session is all it takes; the entity itself has not changed since the refusal above.
    glpi.token = glpi.open();
    EXPECT_EQ(createRouted(glpi, {{"entities_id", entity}}).status, 201);
  }
}

// A follow-up reopens a ticket when add_reopen asks for it, or when its author, the API user with
// id 2, requested the ticket and is not assigned to it. The new status is 2 if someone is assigned
// and 1 if not.
TEST(standinReleases, ReopenAsAFollowupAsksOrWhenItsAuthorOnlyRequested) {
  struct Case {
    const char* name;
    std::int64_t from;
    json::object routing;
    bool askToReopen;
    std::int64_t to;
  };
  const Case cases[] = {
      {"solved, asked, nobody assigned", 5, {}, true, 1},
      {"closed, asked, someone assigned", 6, {{"_users_id_assign", 4}}, true, 2},
      {"waiting, asked", 4, {}, true, 1},
      {"solved, not asked", 5, {}, false, 5},
      {"solved, the API user requested it", 5, {{"_users_id_requester", 2}}, false, 1},
      {"solved, the API user requested it and is assigned",
       5,
       {{"_users_id_requester", 2}, {"_users_id_assign", 2}},
       false,
       5},
      {"open, asked", 1, {}, true, 1},
  };
  for (const int version : {10, 11}) {
    // Shared by the cases of one release, so the ticket's id is taken from each reply and not
    // assumed.
    releaseSession glpi(version);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << version << ": " << c.name);
      const std::int64_t id = bodyJson(createRouted(glpi, c.routing)).at("id").as_int64();
      // Set after creation, because creating with someone assigned starts the ticket at 2 whatever
      // the case wants to begin from.
      ASSERT_TRUE(glpi.standin.setTicketStatus(id, c.from));
      json::object input{{"itemtype", "Ticket"}, {"items_id", id}, {"content", "down again"}};
      // Left out entirely when not asked for, so the other cases send a plain follow-up.
      if (c.askToReopen) input["add_reopen"] = 1;
      EXPECT_EQ(glpi.sendJson("POST", "/ITILFollowup", json::object{{"input", input}}).status, 201);
      const json::value item = bodyJson(glpi.read(id));
      EXPECT_EQ(item.at("status"), c.to);
      // Below 5 the ticket is open again, and neither date may survive from the time it was solved
      // or closed.
      if (c.to < 5) {
        EXPECT_TRUE(item.at("solvedate").is_null());
        EXPECT_TRUE(item.at("closedate").is_null());
      }
    }
    // An empty text is refused with or without add_reopen, but asking to reopen gives a message of
    // its own. Ticket 1 exists from the first case.
    const reply empty = glpi.sendJson("POST", "/ITILFollowup",
                                      json::object{{"input", json::object{{"itemtype", "Ticket"},
                                                                          {"items_id", 1},
                                                                          {"content", ""},
                                                                          {"add_reopen", 1}}}});
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(empty.body,
              R"(["ERROR_GLPI_ADD","If you want to reopen this item, you must specify a reason"])");
  }
}

// Reads items that are there from the start next to ones the test adds, then tries additions that
// have to be refused.
TEST(standinReleases, ServeTheItemsATicketNames) {
  for (const int version : {10, 11}) {
    SCOPED_TRACE(version);
    releaseSession glpi(version);
    const std::int64_t parent = glpi.standin.addItem("Group", {{"name", "ops"}});
    // A child group with an '&' in its name and one flag switched off, so that one read shows the
    // encoding, the path through the parent and a value that is not the default.
    const std::int64_t child = glpi.standin.addItem(
        "Group", {{"name", "night & day"}, {"groups_id", parent}, {"is_assign", 0}});
    const std::int64_t category =
        glpi.standin.addItem("ITILCategory", {{"name", "net"}, {"is_incident", 0}});
    struct Case {
      std::string path;
      int status;
      std::string name;
    };
    const Case cases[] = {
        {"/Entity/0", 200, "Root entity"},
        {"/User/4", 200, "tech"},
        {"/requesttype/1", 200, "Helpdesk"},
        {"/Group/" + std::to_string(child), 200, version == 10 ? "night &#38; day" : "night & day"},
        {"/ITILCategory/" + std::to_string(category), 200, "net"},
        {"/Group/99", 404, ""},
        {"/User/1", 404, ""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path);
      const reply r = glpi.send({.path = c.path, .headers = glpi.auth()});
      EXPECT_EQ(r.status, c.status) << r.body;
      if (c.status == 404) {
        EXPECT_EQ(errorCode(r), "ERROR_ITEM_NOT_FOUND");
      } else {
        EXPECT_EQ(bodyJson(r).at("name"), json::string(c.name));
      }
    }
    const json::value group =
        bodyJson(glpi.send({.path = "/Group/" + std::to_string(child), .headers = glpi.auth()}));
    EXPECT_EQ(group.at("is_assign"), 0);
    // Not named when the group was added, so this is the default, next to is_assign, which was set
    // to 0.
    EXPECT_EQ(group.at("is_watcher"), 1);
    // The path is built from stored names: release 10 has "&#38;" in it, but the '>' between the
    // names stays plain in both. A group below one parent is at level 2.
    EXPECT_EQ(group.at("completename"),
              version == 10 ? "ops > night &#38; day" : "ops > night & day");
    EXPECT_EQ(group.at("level"), 2);
    const json::value incidentless = bodyJson(
        glpi.send({.path = "/ITILCategory/" + std::to_string(category), .headers = glpi.auth()}));
    EXPECT_EQ(incidentless.at("is_incident"), 0);
    EXPECT_EQ(incidentless.at("is_request"), 1);

    // Each entry has one thing wrong: an unknown type, an unknown field, a flag that is no number,
    // an id chosen by the caller, an entity and a parent group that do not exist.
    for (const auto& [type, fields] :
         std::vector<std::pair<std::string, tarnwick::standin::itemFields>>{
             {"Computer", {{"name", "pc"}}},
             {"Group", {{"colour", "red"}}},
             {"Group", {{"is_assign", "yes"}}},
             {"Group", {{"id", 7}}},
             {"Group", {{"entities_id", 99}}},
             {"Group", {{"groups_id", 99}}}}) {
      EXPECT_THROW(glpi.standin.addItem(type, fields), std::invalid_argument) << type;
    }
  }
}

// Configures the real program by flags, where the other process test uses the environment, and
// drives by control routes what a technician or an outage would do.
TEST(standinProcess, AnswersAsTheReleaseItIsToldAndTakesATechniciansWork) {
  const std::uint16_t port = tarnwick::testsupport::freeLoopbackPort();
  auto child = tarnwick::testsupport::argvProcess::spawn(
      GLPI_STANDIN_BINARY, {"--port", std::to_string(port), "--version", "11"}, {});
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(connection::open(port)) << "it never listened";
  // No token flag is given, so the default user token applies. The request is kept to be sent
  // again during and after the outage.
  const sent init{.path = "/initSession", .headers = "Authorization: user_token user-token\r\n"};
  const std::string token =
      std::string(bodyJson(exchange(port, init)).at("session_token").as_string());
  const std::string auth = "Session-Token: " + token + "\r\nContent-Type: application/json\r\n";
  ASSERT_EQ(exchange(port, {"POST", "/Ticket", auth, R"({"input":{"name":"a & b","content":"c"}})"})
                .status,
            201);
  const reply found = exchange(port, {.path = "/search/Ticket", .headers = auth});
  EXPECT_EQ(bodyJson(found).at("data").at(0).at("1"), "a & b") << "stored as sent";
  EXPECT_EQ(bodyJson(exchange(port, {.path = "!/_standin/stats"})).at("version"), 11);

  // The arguments travel in the query and the body stays empty; the status is all the callers
  // need.
  const auto control = [port](std::string path) {
    return exchange(port, {.method = "POST", .path = "!/_standin/" + path}).status;
  };
  EXPECT_EQ(control("ticket-status?id=1&status=6"), 200);
  // There is one ticket, so id 9 is answered with 404 and not ignored.
  EXPECT_EQ(control("ticket-status?id=9&status=6"), 404);
  const json::value item = bodyJson(exchange(port, {.path = "/Ticket/1", .headers = auth}));
  // The change made through the control route shows in the API, with the close date set as it
  // would be for a technician's click.
  EXPECT_EQ(item.at("status"), 6);
  EXPECT_TRUE(isGlpiDate(item.at("closedate")));

  // Release 11 answers with 500 and an HTML page until database-up is called; the same request
  // then works again without a restart.
  EXPECT_EQ(control("database-down"), 200);
  const reply down = exchange(port, init);
  EXPECT_EQ(down.status, 500);
  EXPECT_EQ(down.header("Content-Type"), "text/html; charset=UTF-8");
  EXPECT_EQ(control("database-up"), 200);
  EXPECT_EQ(exchange(port, init).status, 200);
}

}  // namespace
