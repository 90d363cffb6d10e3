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
#include <boost/json/value.hpp>
#include <cctype>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/standin/glpistandin.hpp"
#include "tests/support/process.hpp"
#include "tests/support/rawhttp.hpp"

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using tarnwick::standin::fault;
using tarnwick::standin::glpiStandin;
using tarnwick::testsupport::connection;
using tarnwick::testsupport::reply;

// A request as the test writes it; `path` is below /apirest.php unless it starts with "!".
struct sent {
  std::string method = "GET";
  std::string path{};
  std::string headers{};  // whole lines, each ending in "\r\n"
  std::optional<std::string> body{};
};

std::string wire(const sent& s) {
  const std::string target = s.path.starts_with('!') ? s.path.substr(1) : "/apirest.php" + s.path;
  std::string out = s.method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + s.headers;
  if (s.body) out += "Content-Length: " + std::to_string(s.body->size()) + "\r\n";
  out += "\r\n";
  if (s.body) out += *s.body;
  return out;
}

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
  if (list == nullptr || list->size() != 2 || !list->at(0).is_string()) return "";
  return std::string(list->at(0).get_string());
}

std::string errorCode(const reply& r) {
  return errorCodeOf(r.body);
}

std::string formEncoded(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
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
  const std::string key = "&criteria%5B" + std::to_string(i) + "%5D%5B";
  std::string out = key + "field%5D=" + std::string(field) + key +
                    "searchtype%5D=" + std::string(type) + key + "value%5D=" + formEncoded(value);
  if (!link.empty()) out += key + "link%5D=" + formEncoded(link);
  return out;
}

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
    return v.is_object() ? std::string(v.at("session_token").as_string()) : "";
  }
  std::string auth() const { return "App-Token: app\r\nSession-Token: " + token + "\r\n"; }
  reply send(const sent& s) { return exchange(glpi.port(), s); }
  // A JSON request with the session, as tarnwick sends it.
  sent withJson(std::string method, std::string path, std::string body) const {
    return {std::move(method), std::move(path), auth() + "Content-Type: application/json\r\n",
            std::move(body)};
  }
};

TEST_F(standinTest, InitSessionChecksTheAppTokenThenTheUserToken) {
  glpiStandin withoutAppToken{{.appToken = "", .userToken = "user"}};
  struct Case {
    const char* name;
    bool appTokenConfigured;
    sent request;
    int status;
    std::string code;  // "" for a session
  };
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
    if (c.code.empty()) {
      const json::value v = bodyJson(r);
      ASSERT_TRUE(v.is_object()) << r.body;
      EXPECT_TRUE(std::regex_match(std::string(v.at("session_token").as_string()), sessionToken));
    }
  }
}

TEST_F(standinTest, ChecksBodySessionAndResourceInGlpisOrder) {
  struct Case {
    const char* name;
    sent request;
    int status;
    std::string code;
  };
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const reply r = send(c.request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(errorCode(r), c.code) << r.body;
  }
}

TEST_F(standinTest, SessionsEndWhenKilledOrForgotten) {
  const sent search{.path = "/search/Ticket", .headers = auth()};
  ASSERT_EQ(send(search).status, 200);
  const reply killed = send({.path = "/killSession", .headers = auth()});
  EXPECT_EQ(killed.status, 200);
  EXPECT_EQ(killed.body, "true");
  EXPECT_EQ(errorCode(send(search)), "ERROR_SESSION_TOKEN_INVALID");

  token = openSession();
  ASSERT_EQ(send({.path = "/search/Ticket", .headers = auth()}).status, 200);
  glpi.forgetSessions();
  const reply forgotten = send({.path = "/search/Ticket", .headers = auth()});
  EXPECT_EQ(forgotten.status, 401);
  EXPECT_EQ(errorCode(forgotten), "ERROR_SESSION_TOKEN_INVALID");
}

class standinSearchTest : public standinTest {
 protected:
  void SetUp() override {
    glpi.addTicket("[kuma] web", "a");         // 1
    glpi.addTicket("[kuma] webshop", "b", 2);  // 2
    glpi.addTicket("[kuma] db", "c", 5);       // 3
    glpi.addTicket("CPU > 90% & db1", "d");    // 4
    glpi.addTicket("[kuma] web", "trashed");   // 5
    glpi.addTicket("[kuma] mail", "e", 6);     // 6
    ASSERT_TRUE(glpi.trashTicket(5));
  }
  reply search(const std::string& query) {
    return send({.path = "/search/Ticket?is_deleted=0" + query, .headers = auth()});
  }
};

TEST_F(standinSearchTest, SelectsSortsAndPagesLikeGlpi) {
  struct Case {
    const char* name;
    std::string query;
    int status;
    std::string code;
    std::vector<std::int64_t> ids;  // in reply order
  };
  const std::string title = "1";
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
    if (!c.code.empty()) continue;
    const json::value v = bodyJson(r);
    ASSERT_TRUE(v.is_object()) << r.body;
    EXPECT_EQ(rowIds(v), c.ids);
    EXPECT_EQ(v.at("count").as_int64(), static_cast<std::int64_t>(c.ids.size()));
    EXPECT_EQ(v.as_object().contains("data"), !c.ids.empty()) << "no rows, no data member";
    EXPECT_EQ(r.header("Accept-Range"), "Ticket 1000");
    const auto range = std::string(v.at("content-range").as_string());
    if (v.at("totalcount").as_int64() > 0) {
      EXPECT_EQ(r.header("Content-Range"), range);
    } else {
      EXPECT_EQ(range, "0--1/0");
      EXPECT_FALSE(r.header("Content-Range"));
    }
  }
}

TEST_F(standinSearchTest, RowsCarryNumbersAndTheStoredTitle) {
  const reply r = search(criterion(0, "1", "contains", "CPU"));
  const json::value v = bodyJson(r);
  ASSERT_TRUE(v.is_object()) << r.body;
  EXPECT_EQ(v.at("sort"), json::array{"1"});
  EXPECT_EQ(v.at("order"), json::array{"ASC"});
  EXPECT_EQ(v.at("content-range"), "0-0/1");
  const json::value row = v.at("data").at(0);
  EXPECT_EQ(row, (json::object{{"2", 4}, {"1", "CPU &#62; 90% &#38; db1"}, {"12", 1}}));
  EXPECT_TRUE(row.at("2").is_int64());
}

TEST_F(standinSearchTest, TheDefaultPageIsTwentyRows) {
  for (int i = 0; i < 20; ++i) glpi.addTicket("more " + std::to_string(i), "x");
  const reply r = search("");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.header("Content-Range"), "0-19/25");
  EXPECT_EQ(bodyJson(r).at("count"), 20);
}

TEST_F(standinTest, CreatesTicketsStoredHtmlEncoded) {
  const reply created = send(
      withJson("POST", "/Ticket",
               R"({"input":{"content":"down <now> & out","name":"[kuma] web & co","type":1}})"));
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(created.body, R"x({"id":1,"message":"Item successfully added: [kuma] web & co (1)"})x");
  EXPECT_EQ(created.header("Location"), glpi.baseURL() + "/Ticket/1");
  EXPECT_EQ(send(withJson("POST", "/Ticket", R"({"input":{"content":"no name or type"}})")).status,
            201);

  const auto tickets = glpi.tickets();
  ASSERT_EQ(tickets.size(), 2u);
  EXPECT_EQ(tickets[0].name, "[kuma] web & co");
  EXPECT_EQ(tickets[0].content, "down <now> & out");
  EXPECT_EQ(tickets[0].status, 1);
  EXPECT_EQ(tickets[1].name, "no name or type") << "GLPI names an untitled ticket after its text";
  EXPECT_EQ(tickets[1].type, 1) << "incident by default";

  const reply found = send(
      {.path = "/search/Ticket?" + criterion(0, "1", "contains", "web & co"), .headers = auth()});
  EXPECT_EQ(bodyJson(found).at("data").at(0).at("1"), "[kuma] web &#38; co");
}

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
  EXPECT_TRUE(glpi.tickets().empty());
}

TEST_F(standinTest, AddsFollowupsOnlyWhenTheInputNamesTheTicket) {
  glpi.addTicket("[kuma] web", "a");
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
      const auto id = bodyJson(r).at("id").as_int64();
      EXPECT_EQ(r.body, R"({"id":)" + std::to_string(id) + R"(,"message":""})");
      EXPECT_EQ(r.header("Location"), glpi.baseURL() + "/ITILFollowup/" + std::to_string(id));
    }
  }
  const auto followups = glpi.followups();
  ASSERT_EQ(followups.size(), 4u);
  const std::pair<std::int64_t, std::string> want[] = {
      {1, "one"}, {1, "two"}, {1, "three"}, {2, "four"}};
  for (std::size_t i = 0; i < followups.size(); ++i) {
    EXPECT_EQ(followups[i].ticketId, want[i].first);
    EXPECT_EQ(followups[i].content, want[i].second);
  }
  EXPECT_EQ(glpi.tickets()[1].status, 5);
}

TEST_F(standinTest, UpdatesATicketByTheUrlOrTheInputId) {
  glpi.addTicket("[kuma] web", "a");
  struct Case {
    const char* name;
    sent request;
    int status;
    std::string body;
    std::int64_t ticketStatus;  // of ticket 1 afterwards
  };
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
  const reply noInput = send(withJson("PUT", "/Ticket/1", R"({"status":5})"));
  EXPECT_EQ(errorCode(noInput), "ERROR_BAD_ARRAY");
}

std::string gunzipped(const std::string& data) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return "";
  std::string out(1 << 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int result = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return result == Z_STREAM_END ? out : "";
}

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
    glpi.script(c.f);
    const reply bent = search("");
    EXPECT_EQ(bent.status, c.status);
    const std::string body = c.f.gzip ? gunzipped(bent.body) : bent.body;
    EXPECT_EQ(errorCodeOf(body), c.code) << body;
    if (c.f.status != 0) {
      EXPECT_EQ(body, c.f.body);
    }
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

  glpi.script({.rejectSession = true}, 2);
  EXPECT_EQ(search("").status, 401);
  EXPECT_EQ(search("").status, 401);
  EXPECT_EQ(search("").status, 200);
}

TEST(standinFaults, DropAndHangLeaveTheClientWithoutAnAnswer) {
  auto glpi = std::make_unique<glpiStandin>();
  const std::string request = wire({.path = "/initSession"});

  glpi->script({.drop = true});
  auto dropped = connection::open(glpi->port());
  ASSERT_TRUE(dropped);
  ASSERT_TRUE(dropped->send(request));
  EXPECT_TRUE(dropped->peerClosed());

  glpi->script({.hang = true});
  auto hung = connection::open(glpi->port());
  ASSERT_TRUE(hung);
  ASSERT_TRUE(hung->send(request));
  EXPECT_FALSE(hung->readReply(tarnwick::testsupport::bodyRule::byHeaders, 200ms));
  glpi.reset();  // stopping closes the hanging connection
  EXPECT_TRUE(hung->peerClosed());
  EXPECT_TRUE(hung->unread().empty());
}

TEST_F(standinTest, RecordsEveryRequestAsReceived) {
  glpi.clearRequests();
  const std::uint64_t before = glpi.connectionsAccepted();
  auto conn = connection::open(glpi.port());
  ASSERT_TRUE(conn);
  const std::string body = R"({"input":{"content":"x"}})";
  ASSERT_TRUE(conn->send(
      wire({"POST", "/Ticket?a=%5B1%5D", "content-type: application/json\r\n" + auth(), body}) +
      wire({.path = "/Nothing"})));
  ASSERT_TRUE(conn->readReply());
  ASSERT_TRUE(conn->readReply());
  send({.path = "/search/Ticket"});

  const auto requests = glpi.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/apirest.php/Ticket?a=%5B1%5D");
  EXPECT_EQ(requests[0].body, body);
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
  EXPECT_EQ(glpi.connectionsAccepted(), before + 2);
}

// One HTTPS exchange with the certificate checked as a careful client checks it.
std::expected<std::string, std::string> tlsInitSession(const glpiStandin& glpi) {
  namespace asio = boost::asio;
  namespace ssl = asio::ssl;
  namespace bhttp = boost::beast::http;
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
  return std::to_string(res.result_int()) + " " + res.body();
}

TEST(standinTls, ServesHttpsWithACertificateForLocalhost) {
  std::string certificate;
  {
    glpiStandin glpi{{.tls = true}};
    certificate = glpi.certificateFile();
    EXPECT_TRUE(glpi.baseURL().starts_with("https://127.0.0.1:"));
    const auto answer = tlsInitSession(glpi);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->starts_with(R"(200 {"session_token":")")) << *answer;
  }
  EXPECT_FALSE(std::filesystem::exists(certificate)) << "removed at stop";
}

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
  EXPECT_EQ(exchange(port, {"POST", "/Ticket", auth, R"({"input":{"name":"a & b","content":"c"}})"})
                .status,
            201);
  EXPECT_EQ(exchange(port, {"POST", "/ITILFollowup", auth,
                            R"({"input":{"content":"d","items_id":1,"itemtype":"Ticket"}})"})
                .status,
            201);

  const reply tickets = exchange(port, {.path = "!/_standin/tickets"});
  EXPECT_EQ(bodyJson(tickets), json::parse(R"([{"id":1,"name":"a & b","content":"c","status":1,
                                                "followups":["d"]}])"));
  const reply stats = exchange(port, {.path = "!/_standin/stats"});
  EXPECT_EQ(bodyJson(stats).at("requests"), 3) << "control routes are not counted";
  EXPECT_EQ(exchange(port, {.method = "POST", .path = "!/_standin/forget-sessions"}).status, 200);
  EXPECT_EQ(exchange(port, {"POST", "/Ticket", auth, R"({"input":{"content":"c"}})"}).status, 401);

  ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
  EXPECT_EQ(child->wait(5s), 0);
}

}  // namespace
