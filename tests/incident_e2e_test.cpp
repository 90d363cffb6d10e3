// Incident handling end to end: the real binary on a loopback port with a GLPI stand-in behind
// it, judged by what each side sees: the webhook's answers, GLPI's tickets and follow-ups, the
// requests GLPI received, and the log.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "tests/standin/glpistandin.hpp"
#include "tests/support/argvprocess.hpp"
#include "tests/support/crowd.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/exposition.hpp"
#include "tests/support/glpiaccess.hpp"
#include "tests/support/glpiroutes.hpp"
#include "tests/support/kuma.hpp"
#include "tests/support/listening.hpp"
#include "tests/support/logline.hpp"
#include "tests/support/process.hpp"
#include "tests/support/rawhttp.hpp"
#include "tests/support/requests.hpp"
#include "tests/support/standinbridge.hpp"
#include "tests/support/tarnwickprocess.hpp"

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using tarnwick::standin::fault;
using tarnwick::standin::glpiStandin;
using tarnwick::standin::recordedRequest;
using tarnwick::testsupport::bodyRule;
using tarnwick::testsupport::cameUp;
using tarnwick::testsupport::connection;
using tarnwick::testsupport::cpus;
using tarnwick::testsupport::down;
using tarnwick::testsupport::eventually;
using tarnwick::testsupport::fixture;
using tarnwick::testsupport::get;
using tarnwick::testsupport::glpiEnvironment;
using tarnwick::testsupport::messagesOf;
using tarnwick::testsupport::postWebhook;
using tarnwick::testsupport::process;
using tarnwick::testsupport::recoveryNote;
using tarnwick::testsupport::roundTrip;
using tarnwick::testsupport::routesIn;
using tarnwick::testsupport::seriesValue;
using tarnwick::testsupport::standinBridge;
using tarnwick::testsupport::standinOptions;
using tarnwick::testsupport::tarnwickProcess;
using tarnwick::testsupport::unreachableGlpi;
using tarnwick::testsupport::up;
using tarnwick::testsupport::waitingToBeAccepted;
using tarnwick::testsupport::webhook;

// The longest wait for a background recovery, a log line or a server to come up.
constexpr auto settleLimit = 5s;

// ---- what GLPI holds ----

struct ticketState {
  // The title as GLPI stores it, with the "[kuma] " prefix in front of the monitor's name. The
  // expected titles in the tables spell out that prefix.
  std::string name;
  // GLPI's ticket status. A ticket tarnwick has just created holds 1, 5 is solved and 6 is closed.
  // Tarnwick re-uses tickets below 5 and leaves solved and closed ones as they are.
  std::int64_t status = 1;
  // Compares name and status together, so whole lists can be compared with one ==, both while
  // polling and in the final EXPECT_EQ.
  bool operator==(const ticketState&) const = default;
};

// gtest finds this by argument-dependent lookup and uses it when a comparison fails. PrintToString
// quotes the name and escapes its control bytes, which matters for the case whose monitor name
// holds a newline.
std::ostream& operator<<(std::ostream& out, const ticketState& t) {
  return out << "{" << testing::PrintToString(t.name) << ", status " << t.status << "}";
}

using followupTexts = std::map<std::int64_t, std::vector<std::string>>;  // by ticket id

std::vector<ticketState> ticketsIn(const glpiStandin& glpi) {
  std::vector<ticketState> out;
  for (const auto& t : glpi.tickets()) out.push_back({t.name, t.status});
  return out;
}

// A ticket without follow-ups gets no key, so an empty map means that no ticket has any. Texts
// keep their order and repeats, so a recovery note added twice shows up as two entries under one
// id.
followupTexts followupsIn(const glpiStandin& glpi) {
  followupTexts out;
  for (const auto& f : glpi.followups()) out[f.ticketId].push_back(f.content);
  return out;
}

// These names are compared with what routesIn returns: the method and the path below /apirest.php,
// without the query. A search is listed as "GET /search/Ticket", although the log shows the same
// request with its query string.
const std::string openSession = "GET /initSession";
const std::string search = "GET /search/Ticket";
const std::string create = "POST /Ticket";
// The second form of adding a follow-up, with no ticket id in the path. Tarnwick turns to it when
// the form with the id is refused with 400, but not after a 500, since GLPI may have added the
// note before answering.
const std::string plainFollowup = "POST /ITILFollowup";
// The form tried first. In a full recovery it stands between check and solve: the ticket is read,
// the note added, then the status changed.
std::string followupOn(int id) {
  return fmt::format("POST /Ticket/{}/ITILFollowup", id);
}
// Same path as check; only the method tells changing a ticket from reading it.
std::string solve(int id) {
  return fmt::format("PUT /Ticket/{}", id);
}
// Expected in two places: when a down arrives for a monitor whose ticket is remembered, and as the
// first request of a recovery. The recovery uses it to see whether a person has already solved or
// closed the ticket.
std::string check(int id) {
  return fmt::format("GET /Ticket/{}", id);
}

fault answering(int status) {
  return {.status = status, .body = R"(["ERROR","refused by the test"])"};
}
const fault passes{};
// What GLPI 10 answers to every call while its database is away.
const fault databaseAway{
    .status = 200,
    .body =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head><title>Mysql Error - GLPI</title></head>\n"
        "<body><main><p>A link to the SQL server could not be established.</p></main></body>\n"
        "</html>\n"};
const std::string databaseAwayPage = "not GLPI's reply (page \"Mysql Error - GLPI\")";

// ---- the table of event sequences ----

struct logWant {
  // Compared with the message alone, after messagesOf has taken the raw lines apart, so no
  // timestamp belongs here.
  std::string text;
  bool pattern = false;  // `text` is a regular expression for the whole message
};
// For messages known in full. Parentheses, dots and question marks stand for themselves, so
// nothing needs escaping.
logWant exactly(std::string text) {
  return {std::move(text), false};
}
logWant matching(std::string pattern) {
  return {std::move(pattern), true};
}
// regex_match has to cover the whole message, so a pattern for its beginning needs a trailing
// ".*". A pattern ending in "HTTP 500" does not accept a message that goes on after the status,
// which keeps an unexpected addition from passing unnoticed.
bool matches(const logWant& want, const std::string& message) {
  return want.pattern ? std::regex_match(message, std::regex(want.text)) : message == want.text;
}

// One webhook event with what happens around it. Rows fill the first four fields by position and
// the others by designated initializers, which must follow declaration order, so moving a field
// breaks the tables. That order is not the order of execution: runCase restarts, waits for
// recoveries, applies the person's changes, switches the database, scripts the faults, sends, then
// pauses.
struct step {
  std::string monitor;
  // The default makes {"db"} a complete step: a down for db that must be answered 200. Values
  // other than down and up are sent as they are, to show that tarnwick ignores them.
  std::int64_t status = down;
  // The HTTP status the webhook must answer. It also selects the expected body through bodyFor. A
  // failed recovery still goes with 200 here, because the up is answered without waiting for it.
  int answer = 200;
  std::vector<fault> faults = {};           // scripted just before the event is sent
  bool restartFirst = false;                // tarnwick is restarted before this event
  bool afterRecoveries = false;             // sent once no ticket in GLPI is left unsolved
  std::chrono::milliseconds pauseAfter{0};  // time for what must not happen to show
  // What a person does in GLPI first: ticket id -> the status they give it.
  std::vector<std::pair<std::int64_t, std::int64_t>> personSets = {};
  // Unset leaves the database as the previous step left it. That is why a case that takes it away
  // says false explicitly in the step that brings it back.
  std::optional<bool> databaseDown = std::nullopt;  // GLPI's database goes away or comes back
};

// One row of a table: the starting state, the events, and what must hold at the end. Fields left
// out do not all mean the same: missing followups or log mean that none may appear, while missing
// requests mean that they are not compared.
struct incidentCase {
  std::string name;
  // Added in this order before tarnwick starts, so they take ids 1, 2 and so on. With two seeded
  // tickets the first one tarnwick creates is ticket 3, as in the refused-solve case.
  std::vector<ticketState> seeded;
  std::vector<step> steps;
  // The complete list at the end, seeded tickets included, in id order.
  std::vector<ticketState> tickets;
  followupTexts followups = {};
  // Every message in order, from all processes of the case when it restarts tarnwick. Empty means
  // tarnwick must log nothing at all.
  std::vector<logWant> log = {};
  // Unset skips the comparison, while an empty vector demands that GLPI received no request. The
  // latter has to be written as std::vector<std::string>{}, because a bare {} would leave the
  // optional unset and check nothing. Filled lists use double braces, the outer pair for the
  // optional and the inner one for the vector.
  std::optional<std::vector<std::string>> requests = std::nullopt;
  bool glpiUnreachable = false;
  std::vector<std::string> environment = {};  // beyond GLPI's settings
  int version = 10;                           // the GLPI release the stand-in answers as
};

// A failed down is the one event in the tables answered with text; the rest have an empty body. A
// step expecting another answer that carries a body needs its text added here.
std::string_view bodyFor(int status) {
  return status == 502 ? "glpi error\n" : "";
}

void expectLog(const std::vector<std::string>& messages, const std::vector<logWant>& want) {
  EXPECT_EQ(messages.size(), want.size()) << testing::PrintToString(messages);
  for (std::size_t i = 0; i < std::min(messages.size(), want.size()); ++i) {
    EXPECT_TRUE(matches(want[i], messages[i]))
        << "line " << i << ": " << testing::PrintToString(messages[i]) << ", want "
        << testing::PrintToString(want[i].text);
  }
}

// Fresh processes for the case; what happens in the background is waited for until GLPI and
// the log hold what the case wants, or the wait runs out and the comparison shows the rest.
void runCase(const incidentCase& c) {
  auto options = standinOptions();
  options.version = c.version;
  // Declared before bridge and so destroyed after it: tarnwick is gone before the GLPI it talks to
  // disappears.
  glpiStandin glpi(options);
  for (const ticketState& t : c.seeded) glpi.addTicket(t.name, "left by an earlier run", t.status);
  auto environment =
      glpiEnvironment(c.glpiUnreachable ? std::string(unreachableGlpi) : glpi.baseURL());
  environment.insert(environment.end(), c.environment.begin(), c.environment.end());
  auto bridge = tarnwickProcess::start(environment);
  // A failed ASSERT leaves runCase only, not the test that called it, so the remaining rows of a
  // table still run.
  ASSERT_TRUE(bridge) << bridge.error();
  // Gathers the log across restarts. Each process hands over its lines when it is stopped, and the
  // case compares them as one sequence.
  std::vector<std::string> lines;

  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const step& s = c.steps[i];
    SCOPED_TRACE(fmt::format("event {}: {} status {}", i, s.monitor, s.status));
    if (s.restartFirst) {
      for (std::string& line : bridge->stop()) lines.push_back(std::move(line));
      bridge = tarnwickProcess::start(environment);
      ASSERT_TRUE(bridge) << bridge.error();
    }
    // An up is answered before its recovery has run, so without this wait the next event could
    // overtake it and the order of requests would vary. Solved is 5 and closed is 6, hence the
    // test for 5 or more. With no tickets at all the condition holds at once.
    if (s.afterRecoveries) {
      ASSERT_TRUE(eventually([&] {
        const auto tickets = glpi.tickets();
        return std::ranges::all_of(tickets, [](const auto& t) { return t.status >= 5; });
      })) << "a recovery never finished";
    }
    for (const auto& [id, status] : s.personSets) ASSERT_TRUE(glpi.setTicketStatus(id, status));
    // The condition asks whether the step says anything about the database, not whether it is
    // down: an optional holding false also enters here and brings the database back.
    if (s.databaseDown) glpi.setDatabaseDown(*s.databaseDown);
    for (const fault& f : s.faults) glpi.script(f);
    // Waits for the answer, so the events of a case reach tarnwick strictly one after another.
    // What an up sets off in the background may still be running when the next step begins.
    const auto got = bridge->send(postWebhook(webhook(s.monitor, s.status)));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->status, s.answer);
    EXPECT_EQ(got->body, bodyFor(s.answer));
    std::this_thread::sleep_for(s.pauseAfter);
  }

  // The result is dropped on purpose, as the comparisons after the stop give the better message.
  // Log lines are only counted here, those of earlier processes plus those of the running one. The
  // count uses >= so that surplus lines do not use up the wait; expectLog reports them.
  eventually([&] {
    return ticketsIn(glpi) == c.tickets && followupsIn(glpi) == c.followups &&
           (!c.requests || routesIn(glpi) == *c.requests) &&
           lines.size() + bridge->lines().size() >= c.log.size();
  });
  // Stopped before anything is compared, so no late request or log line can slip in between one
  // comparison and the next.
  for (std::string& line : bridge->stop()) lines.push_back(std::move(line));
  EXPECT_EQ(ticketsIn(glpi), c.tickets);
  EXPECT_EQ(followupsIn(glpi), c.followups);
  if (c.requests) {
    EXPECT_EQ(routesIn(glpi), *c.requests);
  }
  expectLog(messagesOf(lines), c.log);
}

TEST(incidents, followEachSequenceOfEventsThroughGlpiAndTheLog) {
  const std::string createFailed =
      R"(ticket create failed: GET "http://127\.0\.0\.1:\d+/apirest\.php/initSession".*)";
  const incidentCase cases[] = {
      {.name = "a second down for a remembered monitor only checks that its ticket is open",
       .seeded = {},
       .steps = {{"db"}, {"db"}},
       .tickets = {{"[kuma] db", 1}},
       .log = {exactly("incident ticket 1 for db")},
       .requests = {{openSession, search, create, check(1)}}},
      {.name = "a remembered ticket GLPI cannot check is kept, and the failure logged",
       .seeded = {},
       .steps = {{"db"}, {"db", down, 200, {answering(500)}}, {"db"}},
       .tickets = {{"[kuma] db", 1}},
       .log = {exactly("incident ticket 1 for db"),
               exactly("ticket check failed: GET /Ticket/1: HTTP 500 ERROR: refused by the test")},
       .requests = {{openSession, search, create, check(1), check(1)}}},
      {.name = "down then up solves the ticket with the recovery note",
       .seeded = {},
       .steps = {{"db"}, {"db", up}},
       .tickets = {{"[kuma] db", 5}},
       .followups = {{1, {recoveryNote("db")}}},
       .log = {exactly("incident ticket 1 for db")},
       .requests = {{openSession, search, create, check(1), followupOn(1), solve(1), check(1)}}},
      {.name = "an up forgets the monitor: its next down opens a new ticket",
       .seeded = {},
       .steps = {{"db"}, {"db", up}, {.monitor = "db", .afterRecoveries = true}},
       .tickets = {{"[kuma] db", 5}, {"[kuma] db", 1}},
       .followups = {{1, {recoveryNote("db")}}},
       .log = {exactly("incident ticket 1 for db"), exactly("incident ticket 2 for db")},
       .requests = {{openSession, search, create, check(1), followupOn(1), solve(1), check(1),
                     search, create}}},
      {.name = "an open ticket left by an earlier run is re-used, a closed one is not",
       .seeded = {{"[kuma] db", 6}, {"[kuma] db", 1}},
       .steps = {{"db"}, {"db", up}},
       .tickets = {{"[kuma] db", 6}, {"[kuma] db", 5}},
       .followups = {{2, {recoveryNote("db")}}},
       .log = {exactly("incident ticket 2 for db")},
       .requests = {{openSession, search, check(2), followupOn(2), solve(2), check(2)}}},
      {.name = "after a restart the down finds its ticket again and the up solves it",
       .seeded = {},
       .steps = {{"db"}, {.monitor = "db", .restartFirst = true}, {"db", up}},
       .tickets = {{"[kuma] db", 5}},
       .followups = {{1, {recoveryNote("db")}}},
       .log = {exactly("incident ticket 1 for db"), exactly("incident ticket 1 for db")},
       .requests = {{openSession, search, create, openSession, search, check(1), followupOn(1),
                     solve(1), check(1)}}},
      {.name = "GLPI unreachable: every down answers 502 and is logged",
       .seeded = {},
       .steps = {{"db", down, 502}, {"db", down, 502}},
       .tickets = {},
       .log = {matching(createFailed), matching(createFailed)},
       .glpiUnreachable = true},
      {.name = "a refused session fails the down, the next down tries again",
       .seeded = {},
       .steps = {{"db", down, 502, {answering(401)}}, {"db"}},
       .tickets = {{"[kuma] db", 1}},
       .log = {exactly(
                   "ticket create failed: initSession failed: HTTP 401 ERROR: refused by the test"),
               exactly("incident ticket 1 for db")},
       .requests = {{openSession, openSession, search, create}}},
      {.name = "a refused create fails the down, the next down tries again",
       .seeded = {},
       .steps = {{"db", down, 502, {passes, passes, answering(500)}}, {"db"}},
       .tickets = {{"[kuma] db", 1}},
       .log = {exactly("ticket create failed: POST /Ticket: HTTP 500 ERROR: refused by the test"),
               exactly("incident ticket 1 for db")},
       .requests = {{openSession, search, create, search, create}}},
      {.name = "a create answered with GLPI's database-error page fails the down",
       .seeded = {},
       .steps = {{"db", down, 502, {passes, passes, databaseAway}}},
       .tickets = {},
       .log = {exactly("ticket create failed: POST /Ticket: HTTP 200: " + databaseAwayPage)},
       .requests = {{openSession, search, create}}},
      {.name = "an up for a monitor without an incident says so and does nothing more",
       .seeded = {},
       .steps = {{"db", up}},
       .tickets = {},
       .log = {exactly("recovery found no open ticket for db")},
       .requests = {{openSession, search}}},
      {.name = "an up for a monitor not remembered solves its open ticket in GLPI",
       .seeded = {{"[kuma] db", 2}},
       .steps = {{"db", up}},
       .tickets = {{"[kuma] db", 5}},
       .followups = {{1, {recoveryNote("db")}}},
       .requests = {{openSession, search, check(1), followupOn(1), solve(1), check(1)}}},
      {.name = "an up whose search fails is logged and does nothing more",
       .seeded = {{"[kuma] db", 1}},
       .steps = {{"db", up, 200, {passes, answering(500)}}},
       .tickets = {{"[kuma] db", 1}},
       .log = {matching(
           R"(recovery search failed: GET /search/Ticket\?.*: HTTP 500 ERROR: refused by the test)")},
       .requests = {{openSession, search}}},
      {.name = "statuses other than down and up are ignored",
       .seeded = {{"[kuma] db", 1}},
       .steps = {{"db", 2}, {"db", 3}, {"db", -1}},
       .tickets = {{"[kuma] db", 1}},
       .requests = std::vector<std::string>{}},
      {.name = "names are case-sensitive",
       .seeded = {},
       .steps = {{"Web"}, {"web"}, {"Web", up}},
       .tickets = {{"[kuma] Web", 5}, {"[kuma] web", 1}},
       .followups = {{1, {recoveryNote("Web")}}},
       .log = {exactly("incident ticket 1 for Web"), exactly("incident ticket 2 for web")}},
      {.name = "web does not take the open ticket of webshop",
       .seeded = {{"[kuma] webshop", 1}},
       .steps = {{"web"}, {"web", up}},
       .tickets = {{"[kuma] webshop", 1}, {"[kuma] web", 5}},
       .followups = {{2, {recoveryNote("web")}}},
       .log = {exactly("incident ticket 2 for web")}},
      {.name = "an up for web leaves the open ticket of webshop alone",
       .seeded = {{"[kuma] webshop", 1}},
       .steps = {{"web", up}},
       .tickets = {{"[kuma] webshop", 1}},
       .log = {exactly("recovery found no open ticket for web")},
       .requests = {{openSession, search}}},
      {.name = "control bytes of a name are escaped in the log, not in the title",
       .seeded = {},
       .steps = {{"a\nb\x1b\x7f"}},
       .tickets = {{"[kuma] a\nb\x1b\x7f", 1}},
       .log = {exactly(R"(incident ticket 1 for a\x0ab\x1b\x7f)")}},
      {.name = "a follow-up refused on the ticket goes to ITILFollowup",
       .seeded = {},
       .steps = {{"db"}, {"db", up, 200, {passes, answering(400)}}},
       .tickets = {{"[kuma] db", 5}},
       .followups = {{1, {recoveryNote("db")}}},
       .log = {exactly("incident ticket 1 for db")},
       .requests = {{openSession, search, create, check(1), followupOn(1), plainFollowup, solve(1),
                     check(1)}}},
      {.name = "a follow-up refused in both forms is logged and the ticket still solved",
       .seeded = {},
       .steps = {{"db"}, {"db", up, 200, {passes, answering(400), answering(400)}}},
       .tickets = {{"[kuma] db", 5}},
       .log = {exactly("incident ticket 1 for db"),
               matching(R"(followup failed \(continuing to solve\): )"
                        R"(POST /(Ticket/1/)?ITILFollowup: HTTP 400 ERROR: refused by the test)")},
       .requests = {{openSession, search, create, check(1), followupOn(1), plainFollowup, solve(1),
                     check(1)}}},
      {.name = "a follow-up GLPI added but answered with an error is not sent again",
       .seeded = {},
       .steps = {{"db"}, {"db", up, 200, {passes, {.status = 500, .body = "[]", .handled = true}}}},
       .tickets = {{"[kuma] db", 5}},
       .followups = {{1, {recoveryNote("db")}}},
       .log = {exactly("incident ticket 1 for db"),
               exactly("followup failed (continuing to solve): POST /Ticket/1/ITILFollowup: "
                       "HTTP 500")},
       .requests = {{openSession, search, create, check(1), followupOn(1), solve(1), check(1)}}},
      {.name = "a refused solve is logged",
       .seeded = {{"[kuma] db", 6}, {"[kuma] db", 6}},
       .steps = {{"db"}, {"db", up, 200, {passes, passes, answering(403)}}},
       .tickets = {{"[kuma] db", 6}, {"[kuma] db", 6}, {"[kuma] db", 1}},
       .followups = {{3, {recoveryNote("db")}}},
       .log = {exactly("incident ticket 3 for db"),
               exactly("solve failed: PUT /Ticket/3: HTTP 403 ERROR: refused by the test")},
       .requests = {{openSession, search, create, check(3), followupOn(3), solve(3)}}},
      {.name = "a solve answered with GLPI's database-error page is logged as failed",
       .seeded = {},
       .steps = {{"db"}, {"db", up, 200, {passes, passes, databaseAway}}},
       .tickets = {{"[kuma] db", 1}},
       .followups = {{1, {recoveryNote("db")}}},
       .log = {exactly("incident ticket 1 for db"),
               exactly("solve failed: PUT /Ticket/1: HTTP 200: " + databaseAwayPage)},
       .requests = {{openSession, search, create, check(1), followupOn(1), solve(1)}}},
      {.name = "a recovery whose ticket GLPI cannot read leaves it as it is, logged",
       .seeded = {},
       .steps = {{"db"}, {"db", up, 200, {databaseAway}}},
       .tickets = {{"[kuma] db", 1}},
       .log = {exactly("incident ticket 1 for db"),
               exactly("solve failed: GET /Ticket/1: HTTP 200: " + databaseAwayPage)},
       .requests = {{openSession, search, create, check(1)}}},
  };
  for (const incidentCase& c : cases) {
    SCOPED_TRACE(c.name);
    runCase(c);
  }
}

// What a person does in GLPI between the events, and GLPI's database going away, on both
// releases GLPI is met in.
TEST(incidents, endAsTheServiceDeskExpectsWhateverHappensInGlpi) {
  struct versionCase {
    int version;
    std::string sessionRefused;  // the log's reason while the database is away
  };
  const versionCase versions[] = {
      {10, "initSession failed: GET /initSession: HTTP 200: " + databaseAwayPage},
      {11, "initSession failed: HTTP 500"},
  };
  for (const versionCase& v : versions) {
    SCOPED_TRACE(fmt::format("GLPI {}", v.version));
    const incidentCase cases[] = {
        {.name = "a remembered ticket a person solved: the next down opens a new one",
         .seeded = {},
         .steps = {{"db"}, {.monitor = "db", .personSets = {{1, 5}}}},
         .tickets = {{"[kuma] db", 5}, {"[kuma] db", 1}},
         .log = {exactly("incident ticket 1 for db"), exactly("incident ticket 2 for db")},
         .requests = {{openSession, search, create, check(1), search, create}}},
        {.name = "a remembered ticket a person closed: the next down opens a new one",
         .seeded = {},
         .steps = {{"db"}, {.monitor = "db", .personSets = {{1, 6}}}, {"db", up}},
         .tickets = {{"[kuma] db", 6}, {"[kuma] db", 5}},
         .followups = {{2, {recoveryNote("db")}}},
         .log = {exactly("incident ticket 1 for db"), exactly("incident ticket 2 for db")}},
        {.name = "an up for a ticket a person closed leaves it closed",
         .seeded = {},
         .steps = {{"db"}, {.monitor = "db", .status = up, .personSets = {{1, 6}}}},
         .tickets = {{"[kuma] db", 6}},
         .log = {exactly("incident ticket 1 for db"),
                 exactly("recovery skipped: ticket 1 for db is already closed")},
         .requests = {{openSession, search, create, check(1)}}},
        {.name = "an up for a ticket a person solved adds no second note",
         .seeded = {},
         .steps = {{"db"}, {.monitor = "db", .status = up, .personSets = {{1, 5}}}},
         .tickets = {{"[kuma] db", 5}},
         .log = {exactly("incident ticket 1 for db"),
                 exactly("recovery skipped: ticket 1 for db is already solved")},
         .requests = {{openSession, search, create, check(1)}}},
        {.name = "a down while GLPI's database is away fails, logged; the next one succeeds",
         .seeded = {},
         .steps = {{.monitor = "db", .answer = 502, .databaseDown = true},
                   {.monitor = "db", .databaseDown = false}},
         .tickets = {{"[kuma] db", 1}},
         .log = {exactly("ticket create failed: " + v.sessionRefused),
                 exactly("incident ticket 1 for db")}},
        {.name = "an up while GLPI's database is away is logged as failed, never as done",
         .seeded = {},
         .steps = {{"db"},
                   {.monitor = "db", .status = up, .pauseAfter = 500ms, .databaseDown = true},
                   {.monitor = "db", .databaseDown = false}},
         .tickets = {{"[kuma] db", 1}},
         .log = {exactly("incident ticket 1 for db"),
                 exactly(v.version == 10
                             ? "solve failed: GET /Ticket/1: HTTP 200: " + databaseAwayPage
                             : "solve failed: GET /Ticket/1: HTTP 500"),
                 exactly("incident ticket 1 for db")}},
        {.name = "names GLPI stores differently keep their one ticket across a restart",
         .seeded = {},
         .steps = {{"db<primary>"},
                   {"cost$"},
                   {.monitor = "db<primary>", .restartFirst = true},
                   {"cost$"},
                   {"db<primary>", up},
                   {"cost$", up}},
         .tickets = {{"[kuma] db<primary>", 5}, {"[kuma] cost$", 5}},
         .followups = {{1, {recoveryNote("db<primary>")}}, {2, {recoveryNote("cost$")}}},
         .log = {exactly("incident ticket 1 for db<primary>"),
                 exactly("incident ticket 2 for cost$"),
                 exactly("incident ticket 1 for db<primary>"),
                 exactly("incident ticket 2 for cost$")}},
    };
    for (const incidentCase& c : cases) {
      SCOPED_TRACE(c.name);
      incidentCase withVersion = c;
      withVersion.version = v.version;
      runCase(withVersion);
    }
  }
}

TEST(incidents, areRetriedInTheBackgroundWhenRetriesAreOn) {
  const std::vector<std::string> retryFor = {"BRIDGE_RETRY_FOR=1m"};
  const std::string searchFailed =
      R"(recovery search failed: GET /search/Ticket\?.*: HTTP 500 ERROR: refused by the test)";
  const incidentCase cases[] = {
      {.name = "a failed down is tried again until GLPI takes it",
       .seeded = {},
       .steps = {{"db", down, 502, {passes, passes, answering(500)}}},
       .tickets = {{"[kuma] db", 1}},
       .log = {exactly("ticket create failed: POST /Ticket: HTTP 500 ERROR: refused by the test"),
               exactly("retrying down for db in 1s"), exactly("incident ticket 1 for db"),
               exactly("retry of down for db done")},
       .requests = {{openSession, search, create, search, create}},
       .environment = retryFor},
      {.name = "a down GLPI refuses is not tried again",
       .seeded = {},
       .steps = {{"db", down, 502, {passes, passes, answering(400)}},
                 {.monitor = "db", .status = 2, .pauseAfter = 1500ms}},
       .tickets = {},
       .log = {exactly(
           "ticket create failed: POST /Ticket: HTTP 400 ERROR: refused by the test (refused: "
           "not tried again)")},
       .requests = {{openSession, search, create}},
       .environment = retryFor},
      {.name = "an up drops the retry of its failed down",
       .seeded = {},
       .steps = {{"db", down, 502, {passes, passes, answering(500)}},
                 {.monitor = "db", .status = up, .pauseAfter = 1500ms}},
       .tickets = {},
       .log = {exactly("ticket create failed: POST /Ticket: HTTP 500 ERROR: refused by the test"),
               exactly("retrying down for db in 1s"),
               exactly("recovery found no open ticket for db")},
       .requests = {{openSession, search, create, search}},
       .environment = retryFor},
      {.name = "a failed solve is tried again, with the note added once",
       .seeded = {},
       .steps = {{"db"}, {"db", up, 200, {passes, passes, answering(500)}}},
       .tickets = {{"[kuma] db", 5}},
       .followups = {{1, {recoveryNote("db")}}},
       .log = {exactly("incident ticket 1 for db"),
               exactly("solve failed: PUT /Ticket/1: HTTP 500 ERROR: refused by the test"),
               exactly("retrying recovery of ticket 1 for db in 1s"),
               exactly("retry of recovery of ticket 1 for db done")},
       .requests = {{openSession, search, create, check(1), followupOn(1), solve(1), check(1),
                     solve(1), check(1)}},
       .environment = retryFor},
      {.name = "an up whose search failed is tried again",
       .seeded = {{"[kuma] db", 1}},
       .steps = {{"db", up, 200, {passes, answering(500)}}},
       .tickets = {{"[kuma] db", 5}},
       .followups = {{1, {recoveryNote("db")}}},
       .log = {matching(searchFailed), exactly("retrying up for db in 1s"),
               exactly("retry of up for db done")},
       .requests = {{openSession, search, search, check(1), followupOn(1), solve(1), check(1)}},
       .environment = retryFor},
      {.name = "a down after a failed solve: the solve is done first, the down gets a new ticket",
       .seeded = {},
       .steps = {{"db"},
                 {.monitor = "db",
                  .status = up,
                  .answer = 200,
                  .faults = {passes, passes, answering(500)},
                  .pauseAfter = 300ms},
                 {"db"}},
       .tickets = {{"[kuma] db", 5}, {"[kuma] db", 1}},
       .followups = {{1, {recoveryNote("db")}}},
       .log = {exactly("incident ticket 1 for db"),
               exactly("solve failed: PUT /Ticket/1: HTTP 500 ERROR: refused by the test"),
               exactly("retrying recovery of ticket 1 for db in 1s"),
               exactly("retry of recovery of ticket 1 for db done"),
               exactly("incident ticket 2 for db")},
       .requests = {{openSession, search, create, check(1), followupOn(1), solve(1), check(1),
                     solve(1), check(1), search, create}},
       .environment = retryFor},
  };
  for (const incidentCase& c : cases) {
    SCOPED_TRACE(c.name);
    runCase(c);
  }
}

// The values cover an unknown unit, a unit without a number, a negative number, a number without a
// unit, and two parts with a space between them. Each must stop tarnwick with exit code 1 and
// exactly one message quoting the value.
TEST(incidents, aMalformedRetrySettingStopsStartUp) {
  for (const std::string value : {"1x", "h", "-5m", "30", "1h 30m"}) {
    SCOPED_TRACE(value);
    auto environment = glpiEnvironment(unreachableGlpi);
    environment.push_back("BRIDGE_RETRY_FOR=" + value);
    // Port 0 lets the kernel choose a free port, so the setting under test is the only thing that
    // can keep the process from starting.
    environment.push_back("BRIDGE_LISTEN=127.0.0.1:0");
    // Spawned as a plain process, because here the expected outcome is an early exit and not a
    // service that comes up.
    auto child = process::spawn(TARNWICK_BINARY, environment);
    ASSERT_TRUE(child) << child.error();
    const auto lines = child->readRemainingLines(settleLimit);
    EXPECT_EQ(child->wait(settleLimit), 1);
    EXPECT_EQ(messagesOf(lines),
              std::vector<std::string>{fmt::format(
                  "BRIDGE_RETRY_FOR: invalid duration \"{}\" (write e.g. 30m, 1h or 0)", value)});
  }
}

// ---- metrics and readiness ----

class watchedBridge : public standinBridge {
 protected:
  void SetUp() override {
    start({.metrics = true});
    // A fatal failure inside start() returns from start() only. Without this check SetUp would go
    // on and use a bridge that may not exist.
    if (HasFatalFailure()) return;
    // Metrics and readiness have a port apart from the webhook's; the tests also check that the
    // webhook port answers 404 for both.
    metricsPort = bridge->metricsPort();
  }

  // Returns a value, so it cannot use the ASSERT macros and records a non-fatal failure instead.
  // The empty text it then returns holds no series, so the check that asked for one fails as well.
  std::string metrics() {
    const auto got = roundTrip(metricsPort, get("/metrics"));
    if (!got || got->status != 200) {
      ADD_FAILURE() << "GET /metrics: " << (got ? std::to_string(got->status) : got.error());
      return {};
    }
    return got->body;
  }

  // Fetches the metrics anew on every call, which is what lets eventually poll a series. An empty
  // optional equals no number, so a check against 0 passes only if the series is present with that
  // value.
  std::optional<double> value(std::string_view series) { return seriesValue(metrics(), series); }

  std::uint16_t metricsPort = 0;
};

// The counters add up over the whole test, so each expected number depends on all the events sent
// before it. A new event in the middle shifts the later totals, above all the per-code ones at the
// end.
TEST_F(watchedBridge, metricsMoveWithTheEventsThatMoveThem) {
  EXPECT_EQ(value(R"(tarnwick_build_info{version="0.1.0"})"), 1);
  // Read before the first event: the series has to be there at 0 from the start, not appear with
  // its first increment.
  EXPECT_EQ(value(R"(tarnwick_incidents_total{outcome="created"})"), 0);

  ASSERT_EQ(bridge->send(postWebhook(webhook("db", down)))->status, 200);
  ASSERT_EQ(bridge->send(postWebhook(webhook("db", down)))->status, 200);
  // Two downs for one monitor: both count as events, the first as created, the second as
  // remembered. Only the first needed a session, a search and a create, so each of those stands at
  // 1.
  EXPECT_EQ(value(R"(tarnwick_events_total{kind="down"})"), 2);
  EXPECT_EQ(value(R"(tarnwick_incidents_total{outcome="created"})"), 1);
  EXPECT_EQ(value(R"(tarnwick_incidents_total{outcome="remembered"})"), 1);
  EXPECT_EQ(value("tarnwick_tickets_remembered"), 1);
  EXPECT_EQ(value("tarnwick_glpi_sessions_opened_total"), 1);
  EXPECT_EQ(value(R"(tarnwick_glpi_requests_total{operation="create",result="2xx"})"), 1);
  EXPECT_EQ(value(R"(tarnwick_glpi_request_duration_seconds_count{operation="search"})"), 1);

  // The up is answered before the ticket is solved, so the result has to be polled. The direct
  // checks after it rely on that wait.
  ASSERT_EQ(bridge->send(postWebhook(webhook("db", up)))->status, 200);
  EXPECT_TRUE(
      eventually([&] { return value(R"(tarnwick_recoveries_total{result="solved"})") == 1; }));
  EXPECT_EQ(value(R"(tarnwick_incidents_total{outcome="recovering"})"), 1);
  // The up made tarnwick forget db, so the gauge drops from 1 to 0.
  EXPECT_EQ(value("tarnwick_tickets_remembered"), 0);
  EXPECT_EQ(value("tarnwick_recoveries_in_flight"), 0);
  EXPECT_EQ(value(R"(tarnwick_glpi_requests_total{operation="solve",result="2xx"})"), 1);

  ASSERT_EQ(bridge->send(postWebhook(webhook("web", up)))->status, 200);
  EXPECT_TRUE(eventually(
      [&] { return value(R"(tarnwick_incidents_total{outcome="nothing_to_do"})") == 1; }));
  // Scripted only after the up for web has been counted as done, or its background search could
  // take the fault meant for the next down. The session is already open, so the down's first
  // request is the search, which is why the 5xx is counted under that operation.
  glpi->script({.status = 500, .body = R"(["ERROR_SQL","x"])"});
  ASSERT_EQ(bridge->send(postWebhook(webhook("web", down)))->status, 502);
  EXPECT_EQ(value(R"(tarnwick_incidents_total{outcome="failed"})"), 1);
  EXPECT_EQ(value(R"(tarnwick_glpi_requests_total{operation="search",result="5xx"})"), 1);
  // A payload that names no monitor is accepted with 202 and counted as unnamed. It adds nothing
  // to the down and up counts.
  ASSERT_EQ(bridge->send(postWebhook(R"({"msg":"test"})"))->status, 202);
  EXPECT_EQ(value(R"(tarnwick_events_total{kind="unnamed"})"), 1);

  // The webhook port's routes stay as they are.
  EXPECT_EQ(bridge->send(get("/metrics"))->status, 404);
  EXPECT_EQ(bridge->send(get("/readyz"))->status, 404);
  EXPECT_EQ(bridge->send(get("/webhook"))->status, 405);
  // The four are both downs for db, its up, and the up for web. The down for web gave the 502, the
  // unnamed payload the 202 and the GET on /webhook the 405. The two 404s, for /metrics and
  // /readyz, share the route "other", so unknown paths do not each make a series of their own.
  EXPECT_EQ(value(R"(tarnwick_http_requests_total{code="200",route="/webhook"})"), 4);
  EXPECT_EQ(value(R"(tarnwick_http_requests_total{code="502",route="/webhook"})"), 1);
  EXPECT_EQ(value(R"(tarnwick_http_requests_total{code="202",route="/webhook"})"), 1);
  EXPECT_EQ(value(R"(tarnwick_http_requests_total{code="405",route="/webhook"})"), 1);
  EXPECT_EQ(value(R"(tarnwick_http_requests_total{code="404",route="other"})"), 2);

  // Connections are counted while they are open.
  EXPECT_TRUE(eventually([&] { return value("tarnwick_connections_open") == 0; }));
  // Opened once the gauge has been seen at 0, so the 1 that follows is this connection. It sends
  // nothing and stays open until the end of the test, which keeps the count from falling while it
  // is polled.
  auto held = connection::open(bridge->port());
  ASSERT_TRUE(held) << held.error();
  EXPECT_TRUE(eventually([&] { return value("tarnwick_connections_open") == 1; }));
}

// Takes readiness through all its changes: ready with nothing known yet, not ready after a
// failure, few questions to GLPI while it lasts, and ready again once the database is back. Each
// part starts from the state the one before it left.
TEST_F(watchedBridge, readinessFollowsGlpi) {
  // Nothing asked yet: a session is opened to find out.
  auto ready = roundTrip(metricsPort, get("/readyz"));
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_EQ(ready->status, 200);
  // The probe opened this one session. Reading the metrics does not open any.
  EXPECT_EQ(value("tarnwick_glpi_sessions_opened_total"), 1);

  glpi->setDatabaseDown(true);
  // The failing down is what shows tarnwick that the database is away; the next probe must then
  // answer 503 and name glpi as the cause.
  ASSERT_EQ(bridge->send(postWebhook(webhook("db", down)))->status, 502);
  ready = roundTrip(metricsPort, get("/readyz"));
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_EQ(ready->status, 503);
  EXPECT_TRUE(ready->body.starts_with("glpi: ")) << ready->body;
  EXPECT_EQ(value(R"(tarnwick_glpi_requests_total{operation="session",result="invalid_reply"})"), 1)
      << "GLPI's error page counted as a success";

  // Probes in a row ask GLPI at most every few seconds.
  glpi->clearRequests();
  // All five must say 503, yet GLPI may see at most one request. One is allowed rather than none,
  // because the time for asking again may come round during the loop.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(roundTrip(metricsPort, get("/readyz"))->status, 503);
  EXPECT_LE(glpi->requests().size(), 1u);

  glpi->setDatabaseDown(false);
  // Given a longer wait of its own, since tarnwick asks GLPI only every few seconds and keeps
  // answering 503 until it has asked again. The result is ignored because the next line makes the
  // check.
  eventually([&] { return roundTrip(metricsPort, get("/readyz"))->status == 200; }, 8s, 100ms);
  EXPECT_EQ(roundTrip(metricsPort, get("/readyz"))->status, 200);
}

// ---- a clean stop ----

TEST(stopping, onSigtermAnswersEveryWebhookFinishesTheIncidentInProgressAndExitsZero) {
  glpiStandin glpi(standinOptions());
  // A first incident takes three calls, session, search and create, so at 300ms each it runs for
  // about 900ms. That leaves room for the signal to arrive while it is under way.
  glpi.setLatency(300ms);
  auto bridge = tarnwickProcess::start(glpiEnvironment(glpi.baseURL()));
  ASSERT_TRUE(bridge) << bridge.error();

  constexpr int queued = 8;
  // Kept open past the signal, because each reply is read only afterwards.
  std::vector<connection> conns;
  for (int i = 0; i < queued; ++i) {
    auto opened = connection::open(bridge->port());
    ASSERT_TRUE(opened) << opened.error();
    // Sends without waiting for the reply, so all eight webhooks are pending together.
    ASSERT_TRUE(opened->send(postWebhook(webhook(fmt::format("m{}", i), down))));
    conns.push_back(std::move(*opened));
  }
  // Makes sure that an incident is in progress when the signal comes; otherwise all eight could be
  // answered 503 and the check for at least one 200 would fail.
  ASSERT_TRUE(eventually([&] { return !glpi.requests().empty(); })) << "no incident began";
  // A connection still in the kernel's queue when the listening socket closes is reset without an
  // answer. Waiting until the queue is empty makes all eight connections ones that tarnwick has
  // taken and must reply to.
  ASSERT_TRUE(eventually([&] { return waitingToBeAccepted(bridge->port()) == 0; }))
      << "the service has not taken every webhook's connection";
  ASSERT_EQ(::kill(bridge->pid(), SIGTERM), 0);
  // The incident under way keeps the process for a good half second: new clients are refused.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(connection::open(bridge->port(), 0ms)) << "still accepting after SIGTERM";

  std::map<int, int> answers;  // status -> how many
  for (connection& c : conns) {
    const auto got = c.readReply(bodyRule::byHeaders, 15s);
    ASSERT_TRUE(got) << got.error();
    ++answers[got->status];
    if (got->status == 503) {
      EXPECT_EQ(got->body, "shutting down\n");
    }
  }
  // The process has to end by itself with code 0. Only after that does stop() collect its lines,
  // so it cannot be what ended the process.
  EXPECT_EQ(bridge->wait(15s), 0);
  const auto messages = messagesOf(bridge->stop());
  // The incident under way when the signal came finished, ticket and line; the rest got 503.
  EXPECT_GE(answers[200], 1) << testing::PrintToString(answers);
  // Indexing the map adds a 0 for a status that did not occur, so this also works when no webhook
  // got 503. A total of eight rules out any other status.
  EXPECT_EQ(answers[200] + answers[503], queued) << testing::PrintToString(answers);
  // Every 200 stands for a ticket, and no webhook answered 503 may have left one behind.
  EXPECT_EQ(static_cast<int>(glpi.tickets().size()), answers[200]);
  ASSERT_FALSE(messages.empty());
  // The count is part of the message only when there is something to count. With one incident
  // finished and seven webhooks turned away it ends in "7 webhooks answered 503".
  EXPECT_EQ(messages.back(),
            answers[503] > 0
                ? fmt::format("tarnwick stopped on SIGTERM, {} webhooks answered 503", answers[503])
                : std::string("tarnwick stopped on SIGTERM"));
  EXPECT_EQ(std::ranges::count_if(messages,
                                  [](const std::string& m) { return m.starts_with("incident"); }),
            answers[200]);
  const auto routes = routesIn(glpi);
  EXPECT_EQ(routes.back(), "GET /killSession") << "the GLPI session was left open";
}

// Downs that come at once are worked on side by side, each GLPI session by a worker of its own;
// every session is ended at the stop.
TEST(glpiSessions, workThatComesAtOnceSpreadsOverThemAndEachEndsAtTheStop) {
  // One session shows that all the work can pass through a single one; four show that it spreads.
  // Both rounds get fresh processes and the same twelve monitors.
  for (const std::size_t sessions : {1u, 4u}) {
    SCOPED_TRACE(sessions);
    glpiStandin glpi(standinOptions());
    glpi.setLatency(100ms);  // so every worker has a step in hand before the first is done
    auto environment = glpiEnvironment(glpi.baseURL());
    environment.push_back(fmt::format("BRIDGE_GLPI_SESSIONS={}", sessions));
    auto bridge = tarnwickProcess::start(environment);
    ASSERT_TRUE(bridge) << bridge.error();
    // Twelve downs against at most four workers, three for each, so every session has something to
    // do.
    const auto names = tarnwick::testsupport::monitorNames(12);
    // With one session the calls run one after another: one to open it, then a search and a create
    // for each of twelve monitors. That is 25 calls of 100ms, about 2.5s, so the limit of 60s
    // leaves ample room.
    const auto downs = tarnwick::testsupport::storm(
        bridge->port(), tarnwick::testsupport::webhooks(names, down), 60s);
    EXPECT_EQ(tarnwick::testsupport::countOf(downs, 200), names.size());
    EXPECT_EQ(glpi.tickets().size(), names.size());

    // A set, since a token comes back with each request made on its session. Requests without the
    // header, such as the one opening a session, are passed over.
    std::set<std::string> tokens;
    for (const recordedRequest& r : glpi.requests()) {
      if (const auto token = r.header("Session-Token")) tokens.insert(*token);
    }
    EXPECT_EQ(tokens.size(), sessions);
    // Counted apart from the tokens: a session opened and then not used for any work would be
    // missing from the set but would show here.
    const auto opened = std::ranges::count(routesIn(glpi), openSession);
    EXPECT_EQ(opened, static_cast<std::ptrdiff_t>(sessions));

    ASSERT_EQ(::kill(bridge->pid(), SIGTERM), 0);
    // Once the process has exited, no more requests can come, so the ended sessions can be read
    // without polling.
    EXPECT_EQ(bridge->wait(15s), 0);
    std::set<std::string> ended;
    for (const recordedRequest& r : glpi.requests()) {
      if (r.target.starts_with("/apirest.php/killSession"))
        ended.insert(*r.header("Session-Token"));
    }
    // Comparing the sets and not just their sizes shows that the sessions ended are the very ones
    // the work was done on.
    EXPECT_EQ(ended, tokens);
  }
}

// Names alike in all that GLPI keeps of a title share one ticket, however many sessions work.
TEST(glpiSessions, monitorsSharingATitleNeverOpenTwoTickets) {
  glpiStandin glpi(standinOptions());
  // Slows each call so that the downs overlap. If the three were worked on independently, each
  // could search before another had created its ticket, and each would then create one.
  glpi.setLatency(50ms);
  auto environment = glpiEnvironment(glpi.baseURL());
  environment.push_back("BRIDGE_GLPI_SESSIONS=4");
  auto bridge = tarnwickProcess::start(environment);
  ASSERT_TRUE(bridge) << bridge.error();
  // With the 7 characters of "[kuma] " in front, the titles agree through the 300 x's and the dash
  // and first differ at their 309th character.
  const std::string shared(300, 'x');
  const std::vector<std::string> names{shared + "-a", shared + "-b", shared + "-c"};
  const auto downs = tarnwick::testsupport::storm(
      bridge->port(), tarnwick::testsupport::webhooks(names, down), 60s);
  // All three downs must succeed, the two that open nothing included: they are answered with the
  // ticket they share.
  EXPECT_EQ(tarnwick::testsupport::countOf(downs, 200), names.size());
  EXPECT_EQ(glpi.tickets().size(), 1u);
}

TEST(stopping, letsARunningRecoveryFinish) {
  glpiStandin glpi(standinOptions());
  auto bridge = tarnwickProcess::start(glpiEnvironment(glpi.baseURL()));
  ASSERT_TRUE(bridge) << bridge.error();
  ASSERT_EQ(bridge->send(postWebhook(webhook("db", down)))->status, 200);
  // Set only after the ticket exists, so the down stays quick and just the recovery is slowed.
  glpi.setLatency(300ms);
  ASSERT_EQ(bridge->send(postWebhook(webhook("db", up)))->status, 200);
  // The up has been answered already, so the test waits until the recovery's first request is
  // seen. The follow-up and the solve are still to come, about 600ms of work that the stop must
  // not cut off.
  ASSERT_TRUE(eventually([&] { return routesIn(glpi).back() == check(1); }));
  // SIGINT here and SIGTERM in the other stopping tests, so both signals are covered along with
  // the names they have in the last log line.
  ASSERT_EQ(::kill(bridge->pid(), SIGINT), 0);
  EXPECT_EQ(bridge->wait(15s), 0);
  // Read without polling: the process has exited, so the ticket's state is final.
  EXPECT_EQ(ticketsIn(glpi), (std::vector<ticketState>{{"[kuma] db", 5}}));
  EXPECT_EQ(messagesOf(bridge->stop()).back(), "tarnwick stopped on SIGINT");
}

// ---- the ticket text of a real payload ----

std::string portalTicketText(std::string_view statusPage) {
  // The monitor, address, message and time are those of the fixture down.json; only the status
  // page varies. This is a format string, so a literal brace added to the text would have to be
  // doubled.
  return fmt::format(
      "Automated incident from tarnwick (#824).\n"
      "Monitor: Customer Portal (type http)\n"
      "URL: https://portal.example.com/healthz\n"
      "Status code: 0\n"
      "Message: [Customer Portal] [\U0001F534 Down] Request failed with status code 502\n"
      "At: 2026-03-14 09:26:53.589\n"
      "\n"
      "Source: {} \u2014 work this incident per the incidents-first mandate; see Redmine "
      "project \"Incident Response\".",
      statusPage);
}

// Finds the first create by its exact target, which a follow-up's longer path does not match. A
// body that is not JSON is passed over. With none found the result is empty and so unequal to any
// expected body.
std::optional<json::value> createBody(const glpiStandin& glpi) {
  for (const recordedRequest& r : glpi.requests()) {
    if (r.method == "POST" && r.target == "/apirest.php/Ticket") {
      boost::system::error_code ec;
      json::value parsed = json::parse(r.body, ec);
      if (!ec) return parsed;
    }
  }
  return std::nullopt;
}

TEST(incidentTicket, isWrittenFromKumasPayloadsByteForByte) {
  struct Case {
    std::string name;
    std::vector<std::string> environment;
    std::string statusPage;
  };
  // The second row sets nothing, so it pins the built-in default address.
  const Case cases[] = {
      {"status page set",
       {"BRIDGE_STATUS_URL=https://status.test.example/board"},
       "https://status.test.example/board"},
      {"status page by default", {}, "https://status.example.org"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    glpiStandin glpi(standinOptions());
    auto environment = glpiEnvironment(glpi.baseURL());
    environment.insert(environment.end(), c.environment.begin(), c.environment.end());
    auto bridge = tarnwickProcess::start(environment);
    ASSERT_TRUE(bridge) << bridge.error();

    const auto opened = bridge->send(postWebhook(fixture("down.json")));
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->status, 200);
    const std::string text = portalTicketText(c.statusPage);
    // The down is answered only once its ticket exists, so the list can be read at once. The solve
    // further down has no such promise and is polled.
    const auto tickets = glpi.tickets();
    ASSERT_EQ(tickets.size(), 1u);
    EXPECT_EQ(tickets[0].name, "[kuma] Customer Portal");
    EXPECT_EQ(tickets[0].content, text);
    // JSON objects compare equal whatever the order of their members, but a surplus member makes
    // them differ. This therefore also shows that no routing field is sent when none is
    // configured. The order is checked by the routing test, on the raw text.
    const json::value wantBody = json::object{
        {"input",
         json::object{{"content", text}, {"name", "[kuma] Customer Portal"}, {"type", 1}}}};
    EXPECT_EQ(createBody(glpi), wantBody);

    const auto solved = bridge->send(postWebhook(fixture("up.json")));
    ASSERT_TRUE(solved) << solved.error();
    EXPECT_EQ(solved->status, 200);
    EXPECT_TRUE(eventually([&] { return glpi.tickets()[0].status == 5; }));
    // The note is added before the ticket is solved, so a ticket seen at status 5 already has it.
    // Its time is that of the up payload, not that of the down.
    EXPECT_EQ(followupsIn(glpi),
              (followupTexts{{1, {recoveryNote("Customer Portal", "2026-03-14 09:41:07.112")}}}));
  }
}

TEST(incidentTicket, carriesTheRoutingThatIsSetAndNothingElse) {
  glpiStandin glpi(standinOptions());
  auto environment = glpiEnvironment(glpi.baseURL());
  // Entity 0 is in the list because 0 is a valid entity id: it must be sent like any other number
  // and not be taken for an unset value.
  for (const char* v : {"GLPI_ENTITY_ID=0", "GLPI_CATEGORY_ID=7", "GLPI_URGENCY=4", "GLPI_IMPACT=5",
                        "GLPI_REQUESTER_USER_ID=12", "GLPI_ASSIGN_USER_ID=13",
                        "GLPI_ASSIGN_GROUP_ID=3", "GLPI_REQUEST_TYPE_ID=8"}) {
    environment.emplace_back(v);
  }
  auto bridge = tarnwickProcess::start(environment);
  ASSERT_TRUE(bridge) << bridge.error();
  ASSERT_EQ(bridge->send(postWebhook(webhook("db", down)))->status, 200);
  const auto requests = glpi.requests();
  // Opening the session and searching are GETs, so the first POST is the create. The requests are
  // held in a variable because the iterator points into them.
  const auto created = std::ranges::find(requests, "POST", &recordedRequest::method);
  ASSERT_NE(created, requests.end());
  // Members in byte order, as the rest of the body.
  EXPECT_TRUE(created->body.starts_with(
      R"({"input":{"_groups_id_assign":3,"_users_id_assign":13,"_users_id_requester":12,)"
      R"("content":)"))
      << created->body;
  // Raw text is compared to fix the order of the members and to see that the ids are sent as
  // numbers, not strings. The underscore sorts before the lower-case letters, so the requester and
  // assignment fields come first. Between the checked start and end lies the ticket's content,
  // which the payload test covers.
  EXPECT_TRUE(created->body.ends_with(
      R"("entities_id":0,"impact":5,"itilcategories_id":7,"name":"[kuma] db",)"
      R"("requesttypes_id":8,"type":1,"urgency":4}})"))
      << created->body;
}

TEST(incidentTicket, aMalformedRoutingIdStopsStartUp) {
  struct Case {
    std::string setting;
    std::string want;
  };
  // The rows sit at the edges of what is accepted: entity allows 0 and so is tried with -1,
  // category starts at 1 and is tried with 0, urgency ends at 5 and is tried with 6. A trailing
  // space and a plus sign are refused too, so a value must be digits alone. The 20-digit number
  // fits no 64-bit integer and has to be refused, not wrapped.
  const Case cases[] = {
      {"GLPI_ENTITY_ID=-1", R"(GLPI_ENTITY_ID: "-1" is not a whole number of 0 or more)"},
      {"GLPI_CATEGORY_ID=0", R"(GLPI_CATEGORY_ID: "0" is not a whole number of 1 or more)"},
      {"GLPI_URGENCY=6", R"(GLPI_URGENCY: "6" is not 1 to 5)"},
      {"GLPI_IMPACT=high", R"(GLPI_IMPACT: "high" is not 1 to 5)"},
      {"GLPI_ASSIGN_GROUP_ID=3 ",
       R"(GLPI_ASSIGN_GROUP_ID: "3 " is not a whole number of 1 or more)"},
      {"GLPI_REQUEST_TYPE_ID=+2",
       R"(GLPI_REQUEST_TYPE_ID: "+2" is not a whole number of 1 or more)"},
      {"GLPI_ASSIGN_USER_ID=99999999999999999999",
       R"(GLPI_ASSIGN_USER_ID: "99999999999999999999" is not a whole number of 1 or more)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    auto environment = glpiEnvironment(unreachableGlpi);
    environment.push_back(c.setting);
    environment.push_back("BRIDGE_LISTEN=127.0.0.1:0");
    auto child = process::spawn(TARNWICK_BINARY, environment);
    ASSERT_TRUE(child) << child.error();
    const auto lines = child->readRemainingLines(settleLimit);
    EXPECT_EQ(child->wait(settleLimit), 1);
    // The whole list is compared, so the message about the setting must be the only thing logged
    // before the exit.
    EXPECT_EQ(messagesOf(lines), std::vector<std::string>{c.want});
  }
}

// ---- many events at once ----

class incidentsAtOnce : public standinBridge {
 protected:
  void SetUp() override { start({}); }

  // Each body on a connection of its own, all sent at the same moment; the answers' statuses
  // in the order of the bodies (0 where no answer came).
  std::vector<int> sendAtOnce(const std::vector<std::string>& bodies) {
    // Connections are opened one by one beforehand, so the threads start with the sending itself
    // and the bodies arrive as close together as possible.
    std::vector<connection> conns;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      auto opened = connection::open(bridge->port());
      if (!opened) {
        // The failure is recorded here because the empty result alone would not show it:
        // testing::Each holds for an empty list.
        ADD_FAILURE() << opened.error();
        return {};
      }
      conns.push_back(std::move(*opened));
    }
    // Full size from the start, so the threads write to separate elements and need no lock. An
    // element stays 0 when its request could not be sent or got no reply in time.
    std::vector<int> statuses(bodies.size(), 0);
    // Opens when as many threads have arrived as there are bodies. The loop below must start
    // exactly that many, or those waiting would wait for good.
    std::latch ready(static_cast<std::ptrdiff_t>(bodies.size()));
    {
      // The inner block ends the life of the threads, and a jthread joins when destroyed. All
      // statuses are therefore written before they are returned, and the connections outlive the
      // threads using them.
      std::vector<std::jthread> clients;
      for (std::size_t i = 0; i < bodies.size(); ++i) {
        // The index is captured by value, since the loop changes it while the threads run. The
        // rest is shared by reference.
        clients.emplace_back([&, i] {
          ready.arrive_and_wait();
          if (!conns[i].send(postWebhook(bodies[i]))) return;
          if (auto got = conns[i].readReply(bodyRule::byHeaders, 10s)) statuses[i] = got->status;
        });
      }
    }
    return statuses;
  }
};

// All fifty must be answered 200 although one of them opens the ticket. The others have to wait
// for that ticket instead of searching and creating side by side. The single log line shows that
// it was announced once.
TEST_F(incidentsAtOnce, fiftyDownsForOneMonitorOpenOneTicket) {
  const std::vector<std::string> bodies(50, webhook("db", down));
  EXPECT_THAT(sendAtOnce(bodies), testing::Each(200));
  EXPECT_EQ(ticketsIn(*glpi), (std::vector<ticketState>{{"[kuma] db", 1}}));
  EXPECT_EQ(messagesOf(bridge->stop()), std::vector<std::string>{"incident ticket 1 for db"});
}

TEST_F(incidentsAtOnce, twoHundredMonitorsDownGetATicketAndAWholeLineEach) {
  std::vector<std::string> bodies;
  // Padded to three digits, which the pattern for a whole line relies on.
  for (int i = 0; i < 200; ++i) bodies.push_back(webhook(fmt::format("m{:03}", i), down));
  EXPECT_THAT(sendAtOnce(bodies), testing::Each(200));

  const auto lines = bridge->stop();
  // Identical lines collapse in the set, so 200 means 200 different ones.
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()).size(), 200u);
  // Matched against the raw line, timestamp included. Two lines written into each other, or one
  // cut short, fail this pattern. It is static because compiling a regex is costly.
  static const std::regex wholeLine(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} incident ticket (\d+) for (m\d{3})$)");
  std::map<std::string, std::int64_t> logged;  // title -> ticket id
  for (const std::string& line : lines) {
    std::smatch match;
    if (!std::regex_match(line, match, wholeLine)) {
      ADD_FAILURE() << "malformed line: " << testing::PrintToString(line);
      continue;
    }
    logged["[kuma] " + match[2].str()] = std::stoll(match[1].str());
  }
  const auto tickets = glpi->tickets();
  EXPECT_EQ(tickets.size(), 200u);
  std::map<std::string, std::int64_t> created;
  for (const auto& t : tickets) created[t.name] = t.id;
  // Both maps go from title to id, so equality means that each line names the very ticket GLPI
  // made for that monitor, with none missing and none exchanged.
  EXPECT_EQ(logged, created);
}

// A monitor that flaps: its next down arrives while the recovery of its ticket still runs. That
// down must not re-use the ticket about to be solved.
TEST_F(incidentsAtOnce, aDownDuringItsRecoveryGetsATicketOfItsOwn) {
  // A recovery takes three calls, check, follow-up and solve, so at 30ms each it runs for about
  // 90ms. The ups are answered before that, so the second round of downs arrives in the middle of
  // it.
  glpi->setLatency(30ms);
  constexpr int monitors = 10;
  std::vector<std::string> downs;
  std::vector<std::string> ups;
  for (int i = 0; i < monitors; ++i) {
    downs.push_back(webhook(fmt::format("m{}", i), down));
    ups.push_back(webhook(fmt::format("m{}", i), up));
  }
  EXPECT_THAT(sendAtOnce(downs), testing::Each(200));
  EXPECT_THAT(sendAtOnce(ups), testing::Each(200));
  EXPECT_THAT(sendAtOnce(downs), testing::Each(200));

  EXPECT_TRUE(eventually([&] { return glpi->followups().size() == monitors; }));
  std::map<std::string, std::vector<std::int64_t>> statuses;  // title -> statuses, by id
  for (const auto& t : glpi->tickets()) statuses[t.name].push_back(t.status);
  ASSERT_EQ(statuses.size(), std::size_t{monitors});
  for (const auto& [title, held] : statuses) {
    // The ids rise, so the first entry is the ticket of the first down, solved, and the second
    // that of the later down, still open. Had the later down taken over the old ticket, there
    // would be a single entry.
    EXPECT_EQ(held, (std::vector<std::int64_t>{5, 1})) << title;
  }
}

// tarnwick runs an io thread per usable CPU; on one CPU, a request that held its io thread
// while waiting on GLPI would hold up every other request.
class waitingOnGlpi : public standinBridge {
 protected:
  void SetUp() override { start({.on = cpus::one}); }
};

TEST_F(waitingOnGlpi, healthChecksAreAnsweredWhileADownWaits) {
  // The first request to GLPI gets no reply, so the down that makes it stays unanswered for the
  // rest of the test.
  glpi->script({.hang = true});
  // A connection of its own, because bridge->send would wait for the reply that does not come.
  auto waiting = connection::open(bridge->port());
  ASSERT_TRUE(waiting) << waiting.error();
  ASSERT_TRUE(waiting->send(postWebhook(webhook("db", down))));
  // Without this the health check might run before the down has reached GLPI, and would then prove
  // nothing.
  ASSERT_TRUE(eventually([&] { return !glpi->requests().empty(); })) << "GLPI was never asked";

  // The bound is generous: the point is that the check does not queue behind GLPI.
  const auto health = roundTrip(bridge->port(), get("/healthz"), 1s);
  ASSERT_TRUE(health) << health.error();
  EXPECT_EQ(health->status, 200);
  // Together with the next check this shows that the down was still waiting when the health check
  // was answered, so the quick answer did not come from the down having ended.
  EXPECT_FALSE(waiting->peerClosed(100ms)) << "the waiting down's connection was closed";
  EXPECT_EQ(waiting->unread(), "") << "the waiting down was answered";
}

TEST_F(waitingOnGlpi, anUpIsAnsweredWhileItsRecoveryWaits) {
  const auto opened = bridge->send(postWebhook(webhook("db", down)));
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_EQ(opened->status, 200);
  // Scripted after the down is done, with session and ticket in place, so the hanging request is
  // the first one of the recovery.
  glpi->script({.hang = true});

  // The up must be answered within a second although its recovery cannot get on.
  const auto recovered = roundTrip(bridge->port(), postWebhook(webhook("db", up)), 1s);
  ASSERT_TRUE(recovered) << recovered.error();
  EXPECT_EQ(recovered->status, 200);
  EXPECT_EQ(recovered->body, "");
  // Confirms that the recovery did start and got as far as reading the ticket. Otherwise a prompt
  // answer could also mean that none had begun.
  EXPECT_TRUE(eventually([&] { return routesIn(*glpi).back() == check(1); }))
      << "the recovery never reached GLPI";
}

// ---- the stand-in as its own process ----

struct listedTicket {
  // Here the id is compared too, unlike in ticketState, so the restart test can tell the old
  // ticket from the new one by number.
  std::int64_t id = 0;
  std::string name;
  std::int64_t status = 0;
  std::vector<std::string> followups;
  bool operator==(const listedTicket&) const = default;
};

std::ostream& operator<<(std::ostream& out, const listedTicket& t) {
  return out << "{" << t.id << ", " << testing::PrintToString(t.name) << ", status " << t.status
             << ", " << testing::PrintToString(t.followups) << "}";
}

// What GET /_standin/tickets lists; nothing when it cannot be read.
std::optional<std::vector<listedTicket>> listedTickets(std::uint16_t port) {
  // No answer, another status, a body that is not JSON or one that is not an array all give
  // nothing, so a poll can simply try again. An entry lacking a field or holding another type
  // throws instead, which gtest reports as a failure.
  const auto got = roundTrip(port, get("/_standin/tickets"));
  if (!got || got->status != 200) return std::nullopt;
  boost::system::error_code ec;
  const json::value parsed = json::parse(got->body, ec);
  if (ec || !parsed.is_array()) return std::nullopt;
  std::vector<listedTicket> out;
  for (const json::value& item : parsed.get_array()) {
    const json::object& fields = item.as_object();
    listedTicket t{fields.at("id").as_int64(),
                   std::string(fields.at("name").as_string()),
                   fields.at("status").as_int64(),
                   {}};
    for (const json::value& text : fields.at("followups").as_array()) {
      t.followups.emplace_back(text.as_string());
    }
    out.push_back(std::move(t));
  }
  return out;
}

// glpi-standin on a port of its own, given by flag.
struct standinProcess {
  std::uint16_t port;
  // Kept in the result next to its port, so the process is owned by whoever holds the struct.
  tarnwick::testsupport::argvProcess child;

  static std::expected<standinProcess, std::string> start() {
    for (int attempt = 0; attempt < 3; ++attempt) {
      const std::uint16_t port = tarnwick::testsupport::freeLoopbackPort();
      auto child = tarnwick::testsupport::argvProcess::spawn(
          GLPI_STANDIN_BINARY,
          {"--port", std::to_string(port), "--app-token",
           std::string(tarnwick::testsupport::standinAppToken), "--user-token",
           std::string(tarnwick::testsupport::standinUserToken)},
          {});
      // A program that cannot be started at all will not start on another port either, so this
      // ends the attempts.
      if (!child) return std::unexpected(child.error());
      // Given a way to ask whether the child has exited, so that one which failed to bind can be
      // told from one that is merely slow to listen.
      if (cameUp(child->pid(), port, [&] { return child->exited(); })) {
        return standinProcess{port, std::move(*child)};
      }
    }
    return std::unexpected("glpi-standin never listened");
  }
};

TEST(incidentStandinProcess, ticketsOutliveARestartOfTarnwick) {
  auto glpi = standinProcess::start();
  ASSERT_TRUE(glpi) << glpi.error();
  const std::uint16_t port = glpi->port;
  const auto stats = roundTrip(port, get("/_standin/stats"));
  ASSERT_TRUE(stats) << stats.error();
  ASSERT_EQ(stats->status, 200);

  const auto environment = glpiEnvironment(fmt::format("http://127.0.0.1:{}/apirest.php", port));
  auto first = tarnwickProcess::start(environment);
  ASSERT_TRUE(first) << first.error();
  // The second down must not make a second ticket; the poll below insists on exactly one, solved.
  for (const std::int64_t status : {down, down, up}) {
    SCOPED_TRACE(status);
    const auto got = first->send(postWebhook(webhook("db", status)));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->status, 200);
  }
  // The up was answered before its recovery finished. Stopping now could leave ticket 1 open, and
  // the second process would then re-use it instead of opening ticket 2.
  ASSERT_TRUE(eventually([&] {
    const auto tickets = listedTickets(port);
    return tickets && tickets->size() == 1 && tickets->front().status == 5;
  })) << "the first incident was never solved";
  first->stop();

  auto second = tarnwickProcess::start(environment);
  ASSERT_TRUE(second) << second.error();
  const auto got = second->send(postWebhook(webhook("db", down)));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->status, 200);
  // The new process remembers nothing and finds ticket 1 solved, so it opens another and leaves
  // the old one with its single note. An unreadable list gives an empty optional, which also fails
  // this comparison.
  EXPECT_EQ(listedTickets(port),
            (std::vector<listedTicket>{{1, "[kuma] db", 5, {recoveryNote("db")}},
                                       {2, "[kuma] db", 1, {}}}));
  // Only the second process's lines are compared; the first one's were dropped with its stop.
  EXPECT_EQ(messagesOf(second->stop()), std::vector<std::string>{"incident ticket 2 for db"});
}

}  // namespace
