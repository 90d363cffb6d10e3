// Rules, flaps and recoveries end to end: the real binary with a rules file in front of a GLPI
// stand-in holding the groups, categories and entities the rules name, judged by the tickets
// GLPI holds and the log; and `tarnwick check` against the same stand-in.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "tests/standin/glpistandin.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/glpiaccess.hpp"
#include "tests/support/kuma.hpp"
#include "tests/support/logline.hpp"
#include "tests/support/requests.hpp"
#include "tests/support/runtoend.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/tarnwickprocess.hpp"

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using tarnwick::standin::actor;
using tarnwick::standin::glpiStandin;
using tarnwick::standin::ticket;
using tarnwick::testsupport::down;
using tarnwick::testsupport::eventTime;
using tarnwick::testsupport::eventually;
using tarnwick::testsupport::glpiEnvironment;
using tarnwick::testsupport::postWebhook;
using tarnwick::testsupport::recoveryNote;
using tarnwick::testsupport::scratchFolder;
using tarnwick::testsupport::standinOptions;
using tarnwick::testsupport::tarnwickProcess;
using tarnwick::testsupport::up;
using tarnwick::testsupport::webhook;
using testing::HasSubstr;

// The pointer leads into the vector passed in, so the caller must keep that vector in a variable
// for as long as it uses the ticket. It is null when no ticket has the name, and the first ticket
// wins when several do.
const ticket* titled(const std::vector<ticket>& all, std::string_view name) {
  const auto found = std::ranges::find(all, name, &ticket::name);
  return found != all.end() ? &*found : nullptr;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Only the texts are kept, so that one comparison with a list of strings checks their number,
// order and wording.
std::vector<std::string> followupsOf(const glpiStandin& glpi, std::int64_t id) {
  std::vector<std::string> out;
  for (const auto& f : glpi.followupsOf(id)) out.push_back(f.content);
  return out;
}

// Three monitors take three ways through the rules: orders-db meets the first by its tag, web-1
// carries team=web and so passes on to the second by its name, and mail meets neither and gets the
// environment's defaults with the built-in text.
TEST(rulesEndToEnd, routeEachMonitorByTheFirstRuleItMeets) {
  glpiStandin glpi(standinOptions());
  const std::int64_t entity = glpi.addItem("Entity", {{"name", "web shop"}});
  const std::int64_t category = glpi.addItem("ITILCategory", {{"name", "databases"}});
  const std::int64_t oncall = glpi.addItem("Group", {{"name", "db on-call"}});
  const std::int64_t watchers = glpi.addItem("Group", {{"name", "watchers"}});
  scratchFolder folder;
  // fmt turns each doubled brace into one, so two braces leave a YAML brace and four leave the two
  // that a text field needs. The single pairs take the ids in order: group, observer group,
  // category, entity. Changing the order of the keys means changing the order of the arguments.
  const std::string rules =
      folder.write("rules.yaml", fmt::format(R"yaml(
rules:
  - name: databases
    match: {{tag: "team=db"}}
    set:
      group: {}
      observer_group: {}
      category: {}
      urgency: 5
      text: "{{{{name}}}} is down: {{{{check_msg}}}} (owner {{{{tags.owner}}}})"
  - match: {{name: "web-*"}}
    set: {{entity: {}, title: "[kuma] shop {{{{name}}}}"}}
)yaml",
                                             oncall, watchers, category, entity));
  auto environment = glpiEnvironment(glpi.baseURL());
  // The default urgency of 2 differs from the 5 of the databases rule, so the tickets show which
  // of the two was applied.
  environment.insert(environment.end(), {"BRIDGE_RULES=" + rules, "GLPI_URGENCY=2"});
  auto bridge = tarnwickProcess::start(environment);
  ASSERT_TRUE(bridge) << bridge.error();

  // The tickets are read straight after the replies with no waiting, so the test relies on a 200
  // for a down being sent only once its ticket exists.
  for (const std::string& body :
       {webhook("orders-db", down, {{"team", "db"}, {"owner", "ana & co"}}),
        webhook("web-1", down, {{"team", "web"}}), webhook("mail", down)}) {
    const auto reply = bridge->send(postWebhook(body));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 200) << reply->body;
  }

  const auto tickets = glpi.tickets();
  ASSERT_EQ(tickets.size(), 3u);
  const ticket* database = titled(tickets, "[kuma] orders-db");
  ASSERT_NE(database, nullptr);
  EXPECT_EQ(database->categoryId, category);
  EXPECT_EQ(database->urgency, 5);
  EXPECT_EQ(database->entityId, 0);
  // The last number of an actor is its role in GLPI: 2 for the assigned group, which the rule
  // calls group, and 3 for the observer group.
  EXPECT_EQ(database->actors, (std::vector<actor>{{"Group", oncall, 2}, {"Group", watchers, 3}}));
  EXPECT_EQ(database->content, "orders-db is down: checked (owner ana & co)") << "not escaped";

  const ticket* shop = titled(tickets, "[kuma] shop web-1");
  ASSERT_NE(shop, nullptr);
  EXPECT_EQ(shop->entityId, entity);
  EXPECT_EQ(shop->urgency, 2) << "the environment's, under every rule";
  // The second rule names no group and neither does the environment, so nobody is attached.
  EXPECT_TRUE(shop->actors.empty());

  const ticket* other = titled(tickets, "[kuma] mail");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->entityId, 0);
  EXPECT_EQ(other->categoryId, 0);
  EXPECT_THAT(other->content, HasSubstr("Monitor: mail (type http)")) << "the built-in text";

  // The up finds the ticket by the title its rule gave it.
  ASSERT_EQ(bridge->send(postWebhook(webhook("web-1", up, {})))->status, 200);
  // Solving may finish after the reply, hence the wait. The status is read from a new list, as
  // shop belongs to the list taken before the up; only its id is used. Ids start at 1, so ticket n
  // stands at index n - 1.
  EXPECT_TRUE(eventually([&] { return glpi.tickets().at(shop->id - 1).status == 5; }));
}

// Follows one ticket through down, up, down, up and a close by hand. Each step depends on the
// status the step before it left, so the sends and waits cannot change places.
TEST(rulesEndToEnd, aDownSoonAfterItsRecoveryReopensTheSolvedTicket) {
  glpiStandin glpi(standinOptions());
  const std::int64_t oncall = glpi.addItem("Group", {{"name", "on-call"}});
  auto environment = glpiEnvironment(glpi.baseURL());
  // An hour is far longer than the test runs, so the second down surely falls within the window.
  // The group is what makes assigned, status 2, the expected state after reopening.
  environment.insert(environment.end(),
                     {"BRIDGE_REOPEN_WITHIN=1h", fmt::format("GLPI_ASSIGN_GROUP_ID={}", oncall)});
  auto bridge = tarnwickProcess::start(environment);
  ASSERT_TRUE(bridge) << bridge.error();
  // An ASSERT cannot be used in a lambda that returns a value, so a missing reply is noted here
  // and returned as 0, which then fails the caller's ASSERT_EQ with 200.
  const auto send = [&](std::int64_t status) {
    const auto reply = bridge->send(postWebhook(webhook("db", status)));
    EXPECT_TRUE(reply) << reply.error();
    return reply ? reply->status : 0;
  };
  const auto statusOf = [&](std::int64_t id) { return glpi.tickets().at(id - 1).status; };

  ASSERT_EQ(send(down), 200);
  ASSERT_EQ(send(up), 200);
  // Without this wait the next down could arrive while the ticket is still open, and would then
  // re-use it without any reopening.
  ASSERT_TRUE(eventually([&] { return statusOf(1) == 5; }));
  ASSERT_EQ(send(down), 200);
  EXPECT_EQ(glpi.tickets().size(), 1u);
  EXPECT_EQ(statusOf(1), 2) << "GLPI puts a reopened ticket with a group back to assigned";
  const auto notes = followupsOf(glpi, 1);
  // The recovery note comes first, then the text added by the reopening. Only the start of the
  // second is compared, as the rest of the incident text follows it.
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0], recoveryNote("db"));
  EXPECT_THAT(notes[1], testing::StartsWith(fmt::format("down again: monitor db at {}\n\n"
                                                        "Automated incident from tarnwick",
                                                        eventTime)));
  // The log reaches the test through the process's output and can lag behind the reply, so it is
  // polled. The count must be exactly one: a reopening logged twice would fail.
  EXPECT_TRUE(eventually([&] {
    const auto lines = tarnwick::testsupport::messagesOf(bridge->lines());
    return std::ranges::count(lines, std::string("incident ticket 1 for db reopened")) == 1;
  }));

  // Solved again, then closed by a person: the next down gets a ticket of its own.
  ASSERT_EQ(send(up), 200);
  ASSERT_TRUE(eventually([&] { return statusOf(1) == 5; }));
  ASSERT_TRUE(glpi.setTicketStatus(1, 6));
  ASSERT_EQ(send(down), 200);
  EXPECT_EQ(glpi.tickets().size(), 2u);
  EXPECT_EQ(statusOf(1), 6);
  // Two recovery notes and one "down again" between them: the last down has added nothing to the
  // closed ticket.
  EXPECT_EQ(followupsOf(glpi, 1).size(), 3u);
  EXPECT_TRUE(eventually([&] {
    const auto lines = tarnwick::testsupport::messagesOf(bridge->lines());
    return std::ranges::count(lines, std::string("ticket 1 for db is closed: not reopened")) == 1;
  }));
}

// Each row runs the same down, up and down, with only BRIDGE_ON_UP changed. Solving moves the
// ticket to status 5, while the other two choices leave it at 1, the status of a new ticket with
// no group.
TEST(rulesEndToEnd, eachChoiceOfWhatARecoveryDoes) {
  struct Case {
    std::string choice;
    std::int64_t status;  // of the ticket after the up
    std::vector<std::string> notes;
  };
  const Case cases[] = {
      {"solve", 5, {recoveryNote("db")}},
      {"note",
       1,
       {fmt::format("RECOVERY: monitor db back UP at {}. Ticket left open.", eventTime)}},
      {"nothing", 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.choice);
    glpiStandin glpi(standinOptions());
    auto environment = glpiEnvironment(glpi.baseURL());
    environment.push_back("BRIDGE_ON_UP=" + c.choice);
    auto bridge = tarnwickProcess::start(environment);
    ASSERT_TRUE(bridge) << bridge.error();
    ASSERT_EQ(bridge->send(postWebhook(webhook("db", down)))->status, 200);
    ASSERT_EQ(bridge->send(postWebhook(webhook("db", up)))->status, 200);
    EXPECT_TRUE(eventually([&] { return followupsOf(glpi, 1) == c.notes; }))
        << testing::PrintToString(followupsOf(glpi, 1));
    EXPECT_TRUE(eventually([&] { return glpi.tickets().at(0).status == c.status; }));
    // A ticket left open is the one the next down re-uses.
    ASSERT_EQ(bridge->send(postWebhook(webhook("db", down)))->status, 200);
    // Reopening is not switched on here, so after a solve the second down makes a second ticket.
    // With the ticket still open, the count stays at one.
    EXPECT_EQ(glpi.tickets().size(), c.status == 5 ? 2u : 1u);
  }
}

// The exit status is 0 when no problem is found and 1 otherwise, whatever their number. Settings
// that are in order are listed too, with the name GLPI holds for each id.
TEST(tarnwickCheck, namesEachProblemWithoutWritingToGlpi) {
  glpiStandin glpi(standinOptions());
  const std::int64_t oncall = glpi.addItem("Group", {{"name", "on-call"}});
  // This group and the category below exist, but a flag bars them from the use the rule makes of
  // them. That is a different problem from an id GLPI does not have, and it has its own wording.
  const std::int64_t readers = glpi.addItem("Group", {{"name", "readers"}, {"is_assign", 0}});
  const std::int64_t requests =
      glpi.addItem("ITILCategory", {{"name", "requests"}, {"is_incident", 0}});
  scratchFolder folder;
  const std::string rules = folder.write("rules.yaml", fmt::format(R"(
rules:
  - name: portal
    match: {{name: "Customer *"}}
    set: {{group: {}, category: {}}}
)",
                                                                   readers, requests));
  struct Case {
    std::string name;
    std::vector<std::string> settings;
    std::vector<std::string> arguments;
    int status;
    // Each must appear as a full line, but other lines may stand between them and their order is
    // not checked.
    std::vector<std::string> lines;  // each a whole line of the output
  };
  // In the second row request type 1 exists, so it is listed without "problem:" and the total is 2
  // for three settings. The third row also passes a saved payload, whose monitor "Customer Portal"
  // meets the rule's "Customer *"; the ticket is still shown although both its ids are faulty.
  const Case cases[] = {
      {"a good set-up",
       {fmt::format("GLPI_ASSIGN_GROUP_ID={}", oncall), "GLPI_REQUESTER_USER_ID=4"},
       {},
       0,
       {fmt::format("group {} (GLPI_ASSIGN_GROUP_ID): Group \"on-call\"", oncall),
        "requester 4 (GLPI_REQUESTER_USER_ID): User \"tech\"", "no problems"}},
      {"ids GLPI does not have",
       {"GLPI_ASSIGN_GROUP_ID=99", "GLPI_ENTITY_ID=7", "GLPI_REQUEST_TYPE_ID=1"},
       {},
       1,
       {"problem: entity 7 (GLPI_ENTITY_ID): GLPI has no Entity 7 that the API user can see",
        "problem: group 99 (GLPI_ASSIGN_GROUP_ID): GLPI has no Group 99 that the API user can see",
        "request_type 1 (GLPI_REQUEST_TYPE_ID): RequestType \"Helpdesk\"", "2 problems"}},
      {"ids a ticket cannot use, and the ticket a payload would make",
       {"BRIDGE_RULES=" + rules},
       {TARNWICK_FIXTURES "/kuma/down.json"},
       1,
       {fmt::format("problem: group {} (rule \"portal\") \"readers\": cannot be assigned tickets "
                    "(Assigned is off)",
                    readers),
        fmt::format("problem: category {} (rule \"portal\") \"requests\": not visible for "
                    "incidents (Visible for an incident is off)",
                    requests),
        "a down of Customer Portal makes this ticket:", "  rule: rule \"portal\"",
        "  title: [kuma] Customer Portal",
        fmt::format("  routing: category {}, group {}", requests, readers), "2 problems"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    glpi.clearRequests();
    auto environment = glpiEnvironment(glpi.baseURL());
    environment.insert(environment.end(), c.settings.begin(), c.settings.end());
    std::vector<std::string> arguments{"check"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    // The time limit turns a run that hangs into a failure of this row.
    const auto ran = tarnwick::testsupport::runToEnd(TARNWICK_BINARY, arguments, environment, 30s);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->status, c.status) << ran->out << ran->err;
    const std::vector<std::string> lines = ran->outLines();
    for (const std::string& want : c.lines) EXPECT_THAT(lines, testing::Contains(want)) << ran->out;
    for (const auto& r : glpi.requests()) {
      EXPECT_TRUE(r.method == "GET") << r.method << " " << r.target;
    }
    EXPECT_TRUE(glpi.tickets().empty());
  }
}

// A rules path that names no file is refused before anything is read from it: a FIFO would
// otherwise hold start-up, waiting for a writer, without a word.
TEST(rulesEndToEnd, aRulesPathThatIsNoFileStopsStartUpWithOneLine) {
  scratchFolder folder;
  const std::string fifo = folder.file("rules.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  const struct {
    std::string path;
    std::string line;
  } cases[] = {
      {fifo, "BRIDGE_RULES " + fifo + ": is a FIFO, not a file"},
      {folder.path().string(),
       "BRIDGE_RULES " + folder.path().string() + ": is a directory, not a file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto environment = glpiEnvironment("http://127.0.0.1:9");
    environment.insert(environment.end(), {"BRIDGE_LISTEN=127.0.0.1:", "BRIDGE_RULES=" + c.path});
    // Bounded: a start-up that waits on the FIFO is killed and fails here rather than hanging.
    const auto served = tarnwick::testsupport::runToEnd(TARNWICK_BINARY, {}, environment, 20s);
    ASSERT_TRUE(served) << served.error();
    EXPECT_EQ(served->status, 1);
    EXPECT_EQ(served->out, "");
    EXPECT_THAT(tarnwick::testsupport::messagesOf(lines(served->err)),
                testing::ElementsAre(c.line));
    const auto checked =
        tarnwick::testsupport::runToEnd(TARNWICK_BINARY, {"check"}, environment, 20s);
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(checked->status, 1);
    EXPECT_THAT(checked->outLines(), testing::ElementsAre("problem: " + c.line, "1 problem"));
  }
}

// A session GLPI refuses is the one problem, in GLPI's own words: a status alone would leave
// the operator guessing which setting is wrong.
TEST(tarnwickCheck, namesWhyGlpiRefusedTheSession) {
  glpiStandin glpi(standinOptions());
  const auto ran = tarnwick::testsupport::runToEnd(
      TARNWICK_BINARY, {"check"}, glpiEnvironment(glpi.baseURL(), "not-the-app-token"), 30s);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->status, 1) << ran->out << ran->err;
  EXPECT_THAT(ran->outLines(),
              testing::ElementsAre(fmt::format("GLPI: {}", glpi.baseURL()),
                                   "problem: GLPI: initSession failed: HTTP 400 "
                                   "ERROR_WRONG_APP_TOKEN_PARAMETER: parameter app_token seems "
                                   "wrong",
                                   "1 problem"));
}

}  // namespace

namespace stateChanges {

using tarnwick::standin::fault;

// What GLPI 10 answers when its database goes away in the middle of a write: true, with the
// database's complaint, and the ticket's status as it was.
fault lostOn(std::string onlyFor) {
  return {.body = "MySQL server has gone away", .statusLost = true, .onlyFor = std::move(onlyFor)};
}
fault passesOn(std::string onlyFor) {
  return {.onlyFor = std::move(onlyFor)};
}
fault failsOn(std::string onlyFor) {
  return {.status = 500, .body = "[]", .onlyFor = std::move(onlyFor)};
}

const std::string putTicket = "PUT /apirest.php/Ticket/1";
const std::string followupOnTicket = "POST /apirest.php/Ticket/1/ITILFollowup";
const std::string readTicket = "GET /apirest.php/Ticket/1";

struct row {
  std::string name;
  std::vector<fault> onUp;    // scripted before the up
  bool personSolvesAgain;     // a person reopens and solves the ticket after tarnwick solved it
  std::vector<fault> onDown;  // scripted before the down that follows
  std::vector<std::int64_t> statuses;  // each ticket's at the end
  std::vector<std::string> lines;      // each logged, in this order, among others
};

// Each change of a ticket's state (the solve of an up, the reopening by a down soon after) is
// done once GLPI shows it, whatever GLPI answered; and a solve is tarnwick's own only while
// GLPI's solvedate is the one tarnwick's solve left.
TEST(rulesEndToEnd, ticketStateChangesAreDoneOnceGlpiShowsThem) {
  const std::string lostSolve =
      "solve failed: PUT /Ticket/1: answered, but GLPI shows the ticket with status 1 (GLPI "
      "said: MySQL server has gone away)";
  const row rows[] = {
      {"a solve GLPI answered and lost, twice, is tried until GLPI shows it",
       {lostOn(putTicket), lostOn(putTicket)},
       false,
       {},
       {1},
       {lostSolve, "retrying recovery of ticket 1 for db in 1s", lostSolve,
        "retrying recovery of ticket 1 for db in 2s", "retry of recovery of ticket 1 for db done",
        "incident ticket 1 for db reopened"}},
      {"a solve GLPI made without a good answer is found made, and stays tarnwick's own",
       {{.status = 500, .body = "[]", .handled = true, .onlyFor = putTicket}},
       false,
       {},
       {1},
       {"solve failed: PUT /Ticket/1: HTTP 500", "retrying recovery of ticket 1 for db in 1s",
        "retry of recovery of ticket 1 for db done", "incident ticket 1 for db reopened"}},
      // GLPI 10 answers so while its database goes away.
      {"a ticket GLPI once says is gone, or an API client it once refuses, is asked again",
       {{.status = 404,
         .body = R"(["ERROR_ITEM_NOT_FOUND","Item not found"])",
         .onlyFor = readTicket},
        {.status = 400,
         .body = R"j(["ERROR_NOT_ALLOWED_IP","There isn't an active API client matching your IP )j"
                 R"j(address in the configuration (127.0.0.1)"])j",
         .onlyFor = putTicket}},
       false,
       {},
       {1},
       {"solve failed: GET /Ticket/1: GLPI says the ticket is gone; looked at again",
        "retrying recovery of ticket 1 for db in 1s",
        "solve failed: PUT /Ticket/1: HTTP 400 ERROR_NOT_ALLOWED_IP: There isn't an active API "
        "client matching your IP address in the configuration (127.0.0.1)",
        "retrying recovery of ticket 1 for db in 2s", "retry of recovery of ticket 1 for db done",
        "incident ticket 1 for db reopened"}},
      // GLPI 11 answers so while its database goes away.
      {"a solve GLPI failed for its database's sake is tried again",
       {{.status = 400,
         .body = R"j(["ERROR_GLPI_UPDATE","MySQL query error: MySQL server has gone away )j"
                 R"j((2006) in SQL query \"SELECT 1\"."])j",
         .onlyFor = putTicket}},
       false,
       {},
       {1},
       {"solve failed: PUT /Ticket/1: HTTP 400 ERROR_GLPI_UPDATE: MySQL query error: MySQL "
        "server has gone away (2006) in SQL query \"SELECT 1\".",
        "retrying recovery of ticket 1 for db in 1s", "retry of recovery of ticket 1 for db done",
        "incident ticket 1 for db reopened"}},
      // GLPI 10 answers so when its database goes away in the middle of the write.
      {"a solve GLPI 10 failed for its database's sake is tried again",
       {{.status = 400,
         .body = R"j(["ERROR_GLPI_UPDATE","MySQL server has gone away"])j",
         .onlyFor = putTicket}},
       false,
       {},
       {1},
       {"solve failed: PUT /Ticket/1: HTTP 400 ERROR_GLPI_UPDATE: MySQL server has gone away",
        "retrying recovery of ticket 1 for db in 1s", "retry of recovery of ticket 1 for db done",
        "incident ticket 1 for db reopened"}},
      {"a reopening GLPI answered and lost leaves the ticket solved: the down gets its own",
       {},
       false,
       {lostOn(followupOnTicket)},
       {5, 1},
       {"GLPI said of POST /Ticket/1/ITILFollowup: MySQL server has gone away",
        "GLPI kept ticket 1 for db solved when asked to reopen it", "incident ticket 2 for db"}},
      {"a reopening GLPI cannot show yet is looked at again",
       {},
       false,
       {passesOn(readTicket), failsOn(readTicket)},
       {1},
       {"ticket check failed: GET /Ticket/1: HTTP 500", "retrying down for db in 1s",
        "incident ticket 1 for db reopened"}},
      {"a ticket a person solved again is not reopened",
       {},
       true,
       {},
       {5, 1},
       {"ticket 1 for db was solved since tarnwick solved it: not reopened",
        "incident ticket 2 for db"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    glpiStandin glpi(standinOptions());
    scratchFolder folder;
    auto environment = glpiEnvironment(glpi.baseURL());
    environment.insert(environment.end(), {"BRIDGE_REOPEN_WITHIN=1h", "BRIDGE_RETRY_FOR=1m",
                                           "BRIDGE_STATE=" + folder.file("state.db")});
    auto bridge = tarnwickProcess::start(environment);
    ASSERT_TRUE(bridge) << bridge.error();
    const auto send = [&](std::int64_t status) {
      const auto reply = bridge->send(postWebhook(webhook("db", status)));
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(reply->status, 202);
    };
    const auto statuses = [&] {
      std::vector<std::int64_t> out;
      for (const ticket& t : glpi.tickets()) out.push_back(t.status);
      return out;
    };
    const auto logged = [&] { return tarnwick::testsupport::messagesOf(bridge->lines()); };
    const auto solvedWithNote = [&] {
      return statuses() == std::vector<std::int64_t>{5} && followupsOf(glpi, 1).size() == 1 &&
             std::ranges::count(logged(),
                                std::string("retry of recovery of ticket 1 for db done")) ==
                 (r.onUp.empty() ? 0 : 1);
    };

    send(down);
    ASSERT_TRUE(eventually([&] { return statuses() == std::vector<std::int64_t>{1}; }));
    for (const fault& f : r.onUp) glpi.script(f);
    send(up);
    ASSERT_TRUE(eventually(solvedWithNote, 15s));
    if (r.personSolvesAgain) {
      // In another second than tarnwick's solve: GLPI's dates have whole seconds.
      std::this_thread::sleep_for(1100ms);
      ASSERT_TRUE(glpi.setTicketStatus(1, 2));
      ASSERT_TRUE(glpi.setTicketStatus(1, 5));
    }
    for (const fault& f : r.onDown) glpi.script(f);
    send(down);
    EXPECT_TRUE(eventually(
        [&] { return statuses() == r.statuses && logged().size() >= r.lines.size() + 1; }, 15s));
    EXPECT_EQ(statuses(), r.statuses);
    EXPECT_EQ(followupsOf(glpi, 1).front(), recoveryNote("db")) << "one recovery note, first";
    const auto lines = logged();
    auto at = lines.begin();
    for (const std::string& want : r.lines) {
      at = std::find(at, lines.end(), want);
      EXPECT_NE(at, lines.end()) << "no line " << want << " in order among "
                                 << testing::PrintToString(lines);
      if (at != lines.end()) ++at;
    }
  }
}

}  // namespace stateChanges
