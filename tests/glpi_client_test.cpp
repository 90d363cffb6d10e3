// The GLPI session and its request envelope, against the GLPI stand-in; the failures a reply
// makes, as the ticket operations over it report them.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "glpi/glpisession.hpp"
#include "glpi/glpitickets.hpp"
#include "lib/jsonread.hpp"
#include "tests/standin/glpistandin.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

constexpr auto searchWeb =
    "/search/Ticket?criteria%5B0%5D%5Bfield%5D=1&criteria%5B0%5D%5Bsearchtype%5D=contains"
    "&criteria%5B0%5D%5Bvalue%5D=%5Bkuma%5D+web&is_deleted=0";

http::clientOptions shortLimit() {
  http::clientOptions options;
  options.timeLimit = 2s;
  return options;
}

// Whether an exchange got an answer below 300.
bool succeeded(const glpiResult<http::incoming>& reply) {
  return reply && reply->status < 300;
}

glpiResult<http::incoming> search(glpiSession& session) {
  return session.exchange(glpiOperation::search, "GET", searchWeb);
}

class glpiClientTest : public ::testing::Test {
 protected:
  standin::glpiStandin glpi{{.appToken = "app", .userToken = "user"}};
  glpiSession::clock::time_point clockNow = glpiSession::clock::time_point{} + 24h;
  glpiSession client{
      glpi.baseURL(), "app", "user", shortLimit(), {.now = [this] { return clockNow; }}};
  glpiTickets tickets{client};

  std::size_t sessionRequests() const {
    std::size_t n = 0;
    for (const auto& r : glpi.requests()) n += r.target.ends_with("/initSession");
    return n;
  }

  const json::value ticketBody =
      json::object{{"input", json::object{{"name", "[kuma] web"}, {"content", "down <now>"}}}};
};

TEST_F(glpiClientTest, SendsExactlyTheHeadersOfEachRequestKind) {
  std::int64_t id = 0;
  const json::member created[] = {{"id", &id}};
  const auto made = client.exchange(glpiOperation::create, "POST", "/Ticket", &ticketBody);
  ASSERT_TRUE(succeeded(made));
  ASSERT_TRUE(json::read(made->body, created));
  ASSERT_TRUE(succeeded(search(client)));
  EXPECT_EQ(id, 1);

  const auto requests = glpi.requests();
  ASSERT_EQ(requests.size(), 3u);
  const auto& session = requests[0];
  EXPECT_EQ(session.method, "GET");
  EXPECT_EQ(session.target, "/apirest.php/initSession");
  EXPECT_EQ(session.header("App-Token"), "app");
  EXPECT_EQ(session.header("Authorization"), "user_token user");
  EXPECT_FALSE(session.header("Session-Token"));
  EXPECT_FALSE(session.header("Content-Type"));
  EXPECT_FALSE(session.header("Content-Length"));

  const auto& post = requests[1];
  const std::string body = R"({"input":{"content":"down \u003cnow\u003e","name":"[kuma] web"}})";
  EXPECT_EQ(post.target, "/apirest.php/Ticket");
  EXPECT_EQ(post.body, body);
  EXPECT_EQ(post.header("Content-Type"), "application/json");
  EXPECT_EQ(post.header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(post.header("App-Token"), "app");
  ASSERT_TRUE(post.header("Session-Token"));
  EXPECT_FALSE(post.header("Session-Token")->empty());
  EXPECT_FALSE(post.header("Authorization"));

  const auto& get = requests[2];
  EXPECT_EQ(get.target, std::string("/apirest.php") + searchWeb);
  EXPECT_EQ(get.header("Session-Token"), post.header("Session-Token"));
  EXPECT_FALSE(get.header("Content-Type"));
  EXPECT_FALSE(get.header("Content-Length"));
  EXPECT_FALSE(get.header("Authorization"));
  EXPECT_TRUE(get.body.empty());
}

TEST(glpiClientAppToken, SendsAnEmptyAppTokenAsAnEmptyHeader) {
  standin::glpiStandin glpi{{.appToken = "", .userToken = "user"}};
  glpiSession client{glpi.baseURL(), "", "user", shortLimit()};
  ASSERT_TRUE(succeeded(search(client)));
  for (const auto& r : glpi.requests()) EXPECT_EQ(r.header("App-Token"), "") << r.target;
}

TEST_F(glpiClientTest, ReusesASessionForFiftyMinutes) {
  ASSERT_TRUE(succeeded(search(client)));
  clockNow += 10min;
  ASSERT_TRUE(succeeded(search(client)));
  EXPECT_EQ(sessionRequests(), 1u);
  clockNow += 39min + 59s;  // 49:59 after the session was opened
  ASSERT_TRUE(succeeded(search(client)));
  EXPECT_EQ(sessionRequests(), 1u);
  clockNow += 1s;  // 50:00
  ASSERT_TRUE(succeeded(search(client)));
  EXPECT_EQ(sessionRequests(), 2u);
}

TEST_F(glpiClientTest, ReportsAFailedSessionAndTriesAgainNextTime) {
  struct Case {
    const char* name;
    standin::fault fault;
    std::string want;
  };
  const Case cases[] = {
      {"refused token",
       {.status = 401,
        .body = R"(["ERROR_GLPI_LOGIN_USER_TOKEN","parameter user_token seems invalid"])"},
       "initSession failed: HTTP 401 ERROR_GLPI_LOGIN_USER_TOKEN: parameter user_token seems "
       "invalid"},
      {"empty token",
       {.status = 200, .body = R"({"session_token":""})"},
       "initSession failed: GET /initSession: HTTP 200: not GLPI's reply (no session_token)"},
      {"HTML page",
       {.status = 200, .body = "<html>login</html>"},
       "initSession failed: GET /initSession: HTTP 200: not GLPI's reply (syntax error)"},
      {"GLPI upgraded, its database not",
       {.status = 200, .body = "<!DOCTYPE html>\n<title>Update needed - GLPI</title>"},
       "initSession failed: GET /initSession: HTTP 200: not GLPI's reply (page \"Update needed - "
       "GLPI\")"},
      {"empty body",
       {.status = 200, .body = ""},
       "initSession failed: GET /initSession: HTTP 200: not GLPI's reply (incomplete JSON)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    glpi.clearRequests();
    clockNow += 1h;  // whatever session there was is stale
    glpi.script(c.fault);
    const auto failed = search(client);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, c.want);
    EXPECT_EQ(glpi.requests().size(), 1u) << "nothing is sent without a session";
    ASSERT_TRUE(succeeded(search(client)));
    EXPECT_EQ(sessionRequests(), 2u);
  }
}

TEST_F(glpiClientTest, WrongUserTokenIsRefusedByGlpi) {
  glpiSession wrong{glpi.baseURL(), "app", "not-the-token", shortLimit()};
  const auto failed = wrong.ensureSession();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text,
            "initSession failed: HTTP 401 ERROR_GLPI_LOGIN_USER_TOKEN: parameter user_token seems "
            "invalid");
}

TEST_F(glpiClientTest, TurnsRepliesIntoResultsByStatus) {
  ASSERT_TRUE(client.ensureSession());
  glpi.addTicket("[kuma] web", "a");
  glpi.addTicket("[kuma] webshop", "b");

  // 206 is GLPI's partial search page: a success whose body is decoded.
  glpi.script({.partial = true});
  EXPECT_EQ(tickets.openTicketFor("web"), 1);

  const auto refused = tickets.createTicket("x", "", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text,
            "POST /Ticket: HTTP 400 ERROR_GLPI_ADD: Mandatory fields are not filled. Please "
            "correct: Description");

  const auto unsolved = tickets.solveTicket(999);
  ASSERT_FALSE(unsolved);
  EXPECT_EQ(unsolved.error().text, "PUT /Ticket/999: HTTP 400 ERROR_GLPI_UPDATE");

  // A success GLPI broke (a PHP fatal error gives 200 and an empty page) is a failure when the
  // caller needs the body, and goes unread when it does not.
  glpi.script({.status = 200, .body = ""});
  EXPECT_FALSE(tickets.createTicket("[kuma] web", "down <now>", {}));
  glpi.script({.status = 200, .body = ""});
  EXPECT_TRUE(succeeded(client.exchange(glpiOperation::solve, "PUT", "/Ticket/1", &ticketBody)));
}

TEST_F(glpiClientTest, OpensANewSessionOnceWhenGlpiForgotTheOldOne) {
  ASSERT_TRUE(succeeded(search(client)));
  glpi.forgetSessions();
  ASSERT_TRUE(succeeded(search(client)));
  EXPECT_EQ(sessionRequests(), 2u);

  // Refused again after the new session: reported, not retried for ever.
  glpi.clearRequests();
  glpi.script({.rejectSession = true});  // the request
  glpi.script({});                       // the new session is granted
  glpi.script({.rejectSession = true});  // the one retry
  const auto failed = search(client);
  ASSERT_TRUE(failed) << failed.error().text;
  EXPECT_EQ(failed->status, 401);
  EXPECT_EQ(statusError("GET", searchWeb, *failed).text,
            std::string("GET ") + searchWeb +
                ": HTTP 401 ERROR_SESSION_TOKEN_INVALID: session_token seems invalid");
  EXPECT_EQ(glpi.requests().size(), 3u);
}

TEST_F(glpiClientTest, ReportsAnUnreachableServerWithMethodAndURL) {
  glpiSession unreachable{"http://127.0.0.1:1/apirest.php", "app", "user", shortLimit()};
  const auto failed = search(unreachable);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text.find("GET \"http://127.0.0.1:1/apirest.php/initSession\""),
            std::string::npos)
      << failed.error().text;
}

TEST_F(glpiClientTest, ConcurrentRequestsShareOneSession) {
  std::atomic<int> failures = 0;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) failures += !succeeded(search(client));
    });
  }
  threads.clear();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(sessionRequests(), 1u);
}

// An error names what GLPI said: the code and message of its error list, or the title of the
// page that came in place of its reply. Both come from outside and are kept fit for a log line.
TEST_F(glpiClientTest, NamesWhatGlpiSaidInAnError) {
  struct Case {
    const char* name;
    standin::fault fault;
    std::string want;
  };
  const auto accented = [](int characters) {
    std::string out;
    for (int i = 0; i < characters; ++i) out += "\u00e9";
    return out;
  };
  const Case cases[] = {
      {"a message",
       {.status = 400,
        .body = R"(["ERROR_GLPI_ADD","You don't have permission to perform this action."])"},
       "POST /Ticket: HTTP 400 ERROR_GLPI_ADD: You don't have permission to perform this "
       "action."},
      {"a null message",
       {.status = 400, .body = R"(["ERROR_GLPI_UPDATE",null])"},
       "POST /Ticket: HTTP 400 ERROR_GLPI_UPDATE"},
      {"a code alone",
       {.status = 403, .body = R"(["ERROR_RIGHT_MISSING"])"},
       "POST /Ticket: HTTP 403 ERROR_RIGHT_MISSING"},
      {"GLPI's pointer to its documentation",
       {.status = 400,
        .body = R"(["ERROR_BAD_ARRAY","input parameter must be an array of objects; view )"
                R"(documentation in your browser at http://glpi/apirest.php/#ERROR_BAD_ARRAY"])"},
       "POST /Ticket: HTTP 400 ERROR_BAD_ARRAY: input parameter must be an array of objects"},
      {"another server's refusal",
       {.status = 400, .body = "<html><head><title>400 Bad Request</title></head></html>"},
       "POST /Ticket: HTTP 400"},
      {"line breaks and control characters",
       {.status = 500,
        .body = R"(["ERROR_SQL","Unexpected SQL Error :\n\t\u001b[2JTable 'glpi_tickets' )"
                R"(doesn't exist\r\n"])"},
       "POST /Ticket: HTTP 500 ERROR_SQL: Unexpected SQL Error : \\x1b[2JTable 'glpi_tickets' "
       "doesn't exist"},
      {"a long message, cut between characters",
       {.status = 400, .body = "[\"ERROR_GLPI_ADD\",\"" + accented(300) + "\"]"},
       "POST /Ticket: HTTP 400 ERROR_GLPI_ADD: " + accented(200) + "\u2026(cut)"},
      {"a page in place of GLPI's reply",
       {.status = 200,
        .body = "<!DOCTYPE html>\n<html><HEAD><Title lang=\"en\">\n  Update needed\n  - GLPI "
                "</TITLE></head><body>The database must be updated.</body></html>"},
       "POST /Ticket: HTTP 200: not GLPI's reply (page \"Update needed - GLPI\")"},
      {"a page with an empty title",
       {.status = 200,
        .body = "<html><head><title> </title></head><body>Mysql Error</body></html>"},
       "POST /Ticket: HTTP 200: not GLPI's reply (syntax error)"},
  };
  ASSERT_TRUE(client.ensureSession());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    glpi.script(c.fault);
    const auto failed = tickets.createTicket("[kuma] web", "down <now>", {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, c.want);
  }
}

// Whether trying again may help is told by the error itself, not by its words.
TEST_F(glpiClientTest, TellsPassingFailuresFromRefusals) {
  struct Case {
    const char* name;
    standin::fault f;
    failureKind kind;
  };
  const Case cases[] = {
      {"a refusal of the request",
       {.status = 400, .body = R"(["ERROR_GLPI_ADD",""])"},
       failureKind::refused},
      {"a right missing",
       {.status = 403, .body = R"(["ERROR_RIGHT_MISSING",""])"},
       failureKind::refused},
      {"a server fault", {.status = 500, .body = R"(["ERROR_SQL",""])"}, failureKind::passing},
      {"too many requests", {.status = 429, .body = "{}"}, failureKind::passing},
      {"an error page", {.status = 200, .body = "<html>Mysql Error</html>"}, failureKind::passing},
      {"no answer", {.drop = true}, failureKind::passing},
  };
  ASSERT_TRUE(client.ensureSession());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    glpi.script(c.f);
    const auto failed = tickets.createTicket("[kuma] web", "down <now>", {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, c.kind) << failed.error().text;
  }
  // A session GLPI refuses is the operator's to mend: the work waits for that.
  glpiSession wrongToken{glpi.baseURL(), "app", "not the user's", shortLimit()};
  const auto refused = wrongToken.ensureSession();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, failureKind::passing);
}

// Readiness asks GLPI only when the last good exchange is old, and then with a session of its
// own: the workers' session is neither used nor held meanwhile.
TEST_F(glpiClientTest, ReadinessAsksGlpiOnItsOwnWhenTheLastGoodExchangeIsOld) {
  ASSERT_TRUE(succeeded(search(client)));
  glpi.clearRequests();
  clockNow += 20s;
  EXPECT_TRUE(client.ready());
  EXPECT_TRUE(glpi.requests().empty()) << "a recent exchange went well";

  clockNow += 20s;
  glpi.setDatabaseDown(true);
  const auto stale = client.ready();
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().starts_with("initSession failed: ")) << stale.error();
  EXPECT_EQ(sessionRequests(), 1u);
  EXPECT_FALSE(client.ready()) << "asked again within 5 s: the last answer stands";
  EXPECT_EQ(sessionRequests(), 1u);

  glpi.setDatabaseDown(false);
  clockNow += 6s;
  glpi.clearRequests();
  EXPECT_TRUE(client.ready());
  std::vector<std::string> targets;
  for (const auto& r : glpi.requests()) targets.push_back(r.target);
  EXPECT_EQ(targets,
            (std::vector<std::string>{"/apirest.php/initSession", "/apirest.php/killSession"}));

  // A page in place of a reply the worker did not read is the reason until the next probe.
  glpi.script({.status = 200, .body = "<html><title>Mysql Error - GLPI</title></html>"});
  ASSERT_TRUE(succeeded(search(client)));
  const auto paged = client.ready();
  ASSERT_FALSE(paged);
  EXPECT_EQ(paged.error(), std::string("GET ") + searchWeb +
                               ": HTTP 200: not GLPI's reply (page \"Mysql Error - GLPI\")");

  // A probe that hangs holds nobody else: the workers' requests go on beside it.
  clockNow += 31s;
  glpi.script({.delay = 3s});
  const std::size_t before = glpi.requests().size();
  std::atomic<bool> probing = true;
  std::jthread probe([&] {
    client.ready();
    probing = false;
  });
  while (glpi.requests().size() <= before) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(succeeded(search(client)));
  EXPECT_TRUE(probing) << "the request waited for the probe";
}

}  // namespace
}  // namespace tarnwick
