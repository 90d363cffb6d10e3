// Rules, flaps, recoveries and `tarnwick check` on a real GLPI: what GLPI stores for a ticket
// each rule routes, how it takes a reopening follow-up, what each choice of recovery leaves, and
// what the check says of a good set-up and of each kind of id a ticket cannot use.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <thread>

#include "tests/realglpi/command.hpp"
#include "tests/realglpi/glpiview.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/glpiaccess.hpp"
#include "tests/support/kuma.hpp"
#include "tests/support/logline.hpp"
#include "tests/support/requests.hpp"
#include "tests/support/runtoend.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/tarnwickprocess.hpp"

namespace tarnwick::realglpi {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing::Contains;
using testing::HasSubstr;

// The account the check test expects GLPI to report as User "tech". The flap test passes it as the
// assignee, to get a ticket that starts out assigned.
constexpr std::int64_t techUser = 4;
// The status expected of an open ticket once a user or a group is assigned. Without an assignee
// the tests expect statusNew.
constexpr std::int64_t statusAssigned = 2;
// The longest wait for a webhook answer (each GLPI call may take tarnwick 20 s) and for GLPI's
// state or a log line to show.
constexpr auto answerLimit = 60s;
constexpr auto settleLimit = 30s;
constexpr auto settlePoll = 100ms;

using actorSet =
    std::set<std::pair<std::int64_t, std::int64_t>>;  // (id, 1 requester 2 assigned 3 observer)

// Each test starts its own tarnwick with the settings it needs, drives it by webhooks and then
// reads the outcome back from GLPI through admin_. The bridge's answer alone proves little, so
// nearly every step ends in a fresh read.
class rules : public testing::Test {
 protected:
  void SetUp() override {
    auto settings = glpiSettings::fromEnvironment();
    if (!settings) GTEST_SKIP() << "no GLPI: `make test-glpi` brings one up for this suite";
    settings_ = *settings;
    // Masked to 24 bits and padded to six hex digits, so 0xa3f gives "ru000a3f". Monitor names
    // start with it and searches are by title, so tickets left by earlier runs do not disturb the
    // counts.
    tag_ = fmt::format("ru{:06x}", std::random_device{}() & 0xffffff);
    admin_ = view();
    ASSERT_TRUE(admin_);
  }

  // Opens a new GLPI session each time it is called. A failure is recorded without ending the test
  // and comes back as null, so the caller must assert on the pointer before using it.
  std::unique_ptr<glpiView> view() {
    auto opened = glpiView::open(settings_);
    EXPECT_TRUE(opened) << opened.error();
    return opened ? std::move(*opened) : nullptr;
  }

  // The extra settings go after the ones that reach GLPI, in the order given.
  std::vector<std::string> environment(const std::vector<std::string>& more) const {
    auto out = testsupport::glpiEnvironment(settings_.url, settings_.appToken, settings_.userToken);
    out.insert(out.end(), more.begin(), more.end());
    return out;
  }

  // Gives nullopt after recording the failure. A test must assert on the result before
  // dereferencing it, since EXPECT_TRUE does not stop here.
  std::optional<testsupport::tarnwickProcess> start(const std::vector<std::string>& settings) {
    auto bridge = testsupport::tarnwickProcess::start(
        environment(settings), {.binary = tarnwickBinary(), .startLimit = 10s});
    EXPECT_TRUE(bridge) << bridge.error();
    if (!bridge) return std::nullopt;
    return std::move(*bridge);
  }

  // Gives the HTTP status, or 0 when no answer came, so that a comparison with 200 fails in the
  // caller too.
  static int send(const testsupport::tarnwickProcess& bridge, const std::string& body) {
    const auto reply = bridge.send(testsupport::postWebhook(body), answerLimit);
    EXPECT_TRUE(reply) << reply.error();
    return reply ? reply->status : 0;
  }

  // Creates an item and gives its id. A missing name is filled from the tag and the type, such as
  // "ru000a3f-Entity". A failure gives 0, which lets a test check several ids at once with &&.
  std::int64_t item(std::string_view itemtype, json::object input) {
    if (!input.contains("name")) input["name"] = fmt::format("{}-{}", tag_, itemtype);
    const auto made = admin_->createItem(itemtype, input);
    EXPECT_TRUE(made) << made.error();
    return made ? *made : 0;
  }

  // The tickets whose title holds `monitor`, as GLPI has them now.
  std::vector<glpiTicket> ticketsOf(const std::string& monitor) {
    auto found = admin_->ticketsContaining(monitor);
    EXPECT_TRUE(found) << found.error();
    return found ? *found : std::vector<glpiTicket>{};
  }

  // Waits until exactly `count` tickets match and the last one listed has `status`. Earlier
  // tickets' statuses are not looked at. `count` must be at least 1, because back() is read as
  // soon as the sizes agree.
  bool settles(const std::string& monitor, std::size_t count, std::int64_t status) {
    return testsupport::eventually(
        [&] {
          const auto tickets = ticketsOf(monitor);
          return tickets.size() == count && tickets.back().status == status;
        },
        settleLimit, settlePoll);
  }

  // A failed read gives an empty object, on which a later at() throws and so fails the test rather
  // than comparing a made-up value.
  json::object ticket(std::int64_t id) {
    auto read = admin_->read(fmt::format("/Ticket/{}", id));
    EXPECT_TRUE(read) << read.error();
    return read && read->is_object() ? read->as_object() : json::object{};
  }

  // Reads the link rows between a ticket and its actors, for example "Group_Ticket" with
  // "groups_id". The result is a set, so the order in which GLPI lists the rows does not matter.
  actorSet actors(std::int64_t ticket, std::string_view link, std::string_view idMember) {
    actorSet out;
    auto listed = admin_->read(fmt::format("/Ticket/{}/{}", ticket, link));
    EXPECT_TRUE(listed) << listed.error();
    if (!listed || !listed->is_array()) return out;
    for (const json::value& row : listed->as_array()) {
      out.emplace(numberOf(row.at(idMember)), numberOf(row.at("type")));
    }
    return out;
  }

  // Waits for a message equal to the whole of `line`, seen exactly once; two copies do not satisfy
  // it. It polls because the log line may show up later than the webhook's answer.
  static bool logged(const testsupport::tarnwickProcess& bridge, const std::string& line) {
    return testsupport::eventually(
        [&] { return std::ranges::count(testsupport::messagesOf(bridge.lines()), line) == 1; },
        settleLimit, settlePoll);
  }

  glpiSettings settings_;
  std::string tag_;
  // Opened in SetUp, before a test creates anything. That matters for entities: the routing test
  // needs a second session to see a ticket in a new one.
  std::unique_ptr<glpiView> admin_;
  // Holds the rules file and the webhook payload, which tarnwick gets by path.
  testsupport::scratchFolder folder_;
};

// Two monitors, each matched by one rule only: the first by its tag, the second by its name.
// Besides the fields a rule sets, the test checks fields set only by the other rule, to show that
// the two do not mix.
TEST_F(rules, eachRuleRoutesItsMonitorsTicketAsGlpiStoresIt) {
  const std::int64_t entity = item("Entity", {{"entities_id", 0}});
  const std::int64_t category = item("ITILCategory", {{"entities_id", 0}, {"is_recursive", 1}});
  const std::int64_t oncall =
      item("Group", {{"name", tag_ + "-oncall"}, {"entities_id", 0}, {"is_recursive", 1}});
  const std::int64_t watchers =
      item("Group", {{"name", tag_ + "-watchers"}, {"entities_id", 0}, {"is_recursive", 1}});
  ASSERT_TRUE(entity && category && oncall && watchers);
  // Doubled braces come out as single ones, so the YAML reads {tag: "team=db"}, while each {}
  // takes the next argument: oncall, watchers, category, tag_, entity. The arguments must stay in
  // the order the placeholders appear.
  const std::string file =
      folder_.write("rules.yaml", fmt::format(R"yaml(
rules:
  - name: databases
    match: {{tag: "team=db"}}
    set: {{group: {}, observer_group: {}, category: {}, urgency: 5}}
  - match: {{name: "{}-web-*"}}
    set: {{entity: {}, impact: 4}}
)yaml",
                                              oncall, watchers, category, tag_, entity));
  auto bridge = start({"BRIDGE_RULES=" + file});
  ASSERT_TRUE(bridge);
  const std::string database = tag_ + "-db";
  const std::string web = tag_ + "-web-1";
  EXPECT_EQ(send(*bridge, testsupport::webhook(database, testsupport::down, {{"team", "db"}})),
            200);
  EXPECT_EQ(send(*bridge, testsupport::webhook(web, testsupport::down)), 200);

  const auto databaseTickets = ticketsOf(database);
  ASSERT_EQ(databaseTickets.size(), 1u);
  const json::object routed = ticket(databaseTickets[0].id);
  EXPECT_EQ(numberOf(routed.at("itilcategories_id")), category);
  EXPECT_EQ(numberOf(routed.at("urgency")), 5);
  // The first rule names no entity, so the ticket stays in the root entity 0, although the second
  // rule names another.
  EXPECT_EQ(numberOf(routed.at("entities_id")), 0);
  EXPECT_EQ(numberOf(routed.at("status")), statusAssigned) << "a group is assigned";
  // The whole set is compared, so a group missing, in the wrong role or linked in addition fails
  // here.
  EXPECT_EQ(actors(databaseTickets[0].id, "Group_Ticket", "groups_id"),
            (actorSet{{oncall, 2}, {watchers, 3}}));

  // GLPI 11 keeps the entities a session sees from its start: one opened before the entity
  // existed neither finds nor reads the ticket in it.
  auto fresh = view();
  ASSERT_TRUE(fresh);
  const auto webTickets = fresh->ticketsContaining(web);
  ASSERT_TRUE(webTickets) << webTickets.error();
  ASSERT_EQ(webTickets->size(), 1u);
  const auto read = fresh->read(fmt::format("/Ticket/{}", webTickets->front().id));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(numberOf(read->at("entities_id")), entity);
  EXPECT_EQ(numberOf(read->at("impact")), 4);
  // Category 0 means none: the category of the databases rule has not reached this ticket.
  EXPECT_EQ(numberOf(read->at("itilcategories_id")), 0);
}

// Runs the same flap with and without an assignee, because a reopened ticket returns to a
// different status in each case: assigned (2) or new.
TEST_F(rules, aDownSoonAfterItsRecoveryReopensTheSolvedTicket) {
  for (const bool assigned : {false, true}) {
    SCOPED_TRACE(assigned ? "someone assigned" : "nobody assigned");
    const std::string monitor = fmt::format("{}-flap{}", tag_, assigned ? "a" : "n");
    // An hour is far longer than the pause between the up and the next down, so the window cannot
    // run out during the test.
    std::vector<std::string> settings{"BRIDGE_REOPEN_WITHIN=1h"};
    if (assigned) settings.push_back(fmt::format("GLPI_ASSIGN_USER_ID={}", techUser));
    auto bridge = start(settings);
    ASSERT_TRUE(bridge);
    const std::int64_t open = assigned ? statusAssigned : statusNew;

    ASSERT_EQ(send(*bridge, testsupport::webhook(monitor, testsupport::down)), 200);
    ASSERT_EQ(send(*bridge, testsupport::webhook(monitor, testsupport::up)), 200);
    // The next down must wait for this. Sent while the ticket is still open, it would have nothing
    // to reopen.
    ASSERT_TRUE(settles(monitor, 1, statusSolved));
    ASSERT_EQ(send(*bridge, testsupport::webhook(monitor, testsupport::down)), 200);
    ASSERT_TRUE(settles(monitor, 1, open)) << "reopened, as GLPI reopens a ticket";
    const std::int64_t id = ticketsOf(monitor).at(0).id;
    EXPECT_TRUE(ticket(id).at("solvedate").is_null());
    const auto notes = admin_->followupsOf(id);
    ASSERT_TRUE(notes) << notes.error();
    // The recovery left the first note and the reopening the second, which is why the text is
    // checked at index 1.
    ASSERT_EQ(notes->size(), 2u);
    EXPECT_THAT(notes->at(1), testing::StartsWith(fmt::format("down again: monitor {} at {}",
                                                              monitor, testsupport::eventTime)));
    EXPECT_TRUE(logged(*bridge, fmt::format("incident ticket {} for {} reopened", id, monitor)));

    // Solved again and closed by a person: the next down gets a ticket of its own.
    ASSERT_EQ(send(*bridge, testsupport::webhook(monitor, testsupport::up)), 200);
    ASSERT_TRUE(settles(monitor, 1, statusSolved));
    ASSERT_TRUE(admin_->setStatus(id, statusClosed));
    ASSERT_EQ(send(*bridge, testsupport::webhook(monitor, testsupport::down)), 200);
    // Two tickets now match: the closed one stays at index 0 and the new one is last, where
    // settles() looks.
    ASSERT_TRUE(settles(monitor, 2, open));
    EXPECT_EQ(ticketsOf(monitor).at(0).status, statusClosed);
    EXPECT_TRUE(
        logged(*bridge, fmt::format("ticket {} for {} is closed: not reopened", id, monitor)));
  }
}

// A person who reopened the ticket and solved it again has solved it, not tarnwick: the next
// down leaves that solve alone and gets a ticket of its own.
TEST_F(rules, aDownLeavesATicketAPersonSolvedAgainAlone) {
  const std::string monitor = tag_ + "-resolved";
  auto bridge = start({"BRIDGE_REOPEN_WITHIN=1h"});
  ASSERT_TRUE(bridge);
  ASSERT_EQ(send(*bridge, testsupport::webhook(monitor, testsupport::down)), 200);
  ASSERT_EQ(send(*bridge, testsupport::webhook(monitor, testsupport::up)), 200);
  ASSERT_TRUE(settles(monitor, 1, statusSolved));
  const std::int64_t id = ticketsOf(monitor).at(0).id;
  // In another second than tarnwick's solve: GLPI's dates have whole seconds.
  std::this_thread::sleep_for(1100ms);
  ASSERT_TRUE(admin_->setStatus(id, statusAssigned));
  const auto solution = admin_->createItem(
      "ITILSolution",
      {{"itemtype", "Ticket"}, {"items_id", id}, {"content", "disk replaced by hand"}});
  ASSERT_TRUE(solution) << solution.error();
  ASSERT_TRUE(settles(monitor, 1, statusSolved));

  ASSERT_EQ(send(*bridge, testsupport::webhook(monitor, testsupport::down)), 200);
  ASSERT_TRUE(settles(monitor, 2, statusNew));
  EXPECT_EQ(ticketsOf(monitor).at(0).status, statusSolved);
  const auto notes = admin_->followupsOf(id);
  ASSERT_TRUE(notes) << notes.error();
  EXPECT_EQ(notes->size(), 1u) << "the recovery note only";
  EXPECT_TRUE(logged(*bridge, fmt::format("ticket {} for {} was solved since tarnwick solved it: "
                                          "not reopened",
                                          id, monitor)));
}

// Ups in a storm, GLPI's database stopped just after them and back a few seconds later: GLPI 10
// answers some solves "true" while it loses them, so each solve counts only once GLPI shows it.
// Every ticket ends solved, with one recovery note.
TEST_F(rules, aStormOfUpsOutlivesGlpisDatabaseGoingAway) {
  const std::string ctl = environmentValue("REALGLPI_CTL");
  if (ctl.empty()) GTEST_SKIP() << "REALGLPI_CTL is not set: no way to take GLPI's database away";
  constexpr int monitors = 40;
  const std::string prefix = tag_ + "-storm-";
  auto bridge = start({"BRIDGE_STATE=" + folder_.file("storm.db")});
  ASSERT_TRUE(bridge);
  const auto tickets = [&] { return ticketsOf(prefix); };
  const auto allAre = [&](std::int64_t status) {
    const auto now = tickets();
    return now.size() == monitors &&
           std::ranges::all_of(now, [&](const glpiTicket& t) { return t.status == status; });
  };
  for (int i = 0; i < monitors; ++i) {
    ASSERT_EQ(
        send(*bridge, testsupport::webhook(fmt::format("{}{:02}", prefix, i), testsupport::down)),
        202);
  }
  ASSERT_TRUE(testsupport::eventually([&] { return allAre(statusNew); }, 60s, 500ms));

  for (int i = 0; i < monitors; ++i) {
    ASSERT_EQ(
        send(*bridge, testsupport::webhook(fmt::format("{}{:02}", prefix, i), testsupport::up)),
        202);
  }
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(runCommand(ctl + " stop db"));
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(runCommand(ctl + " start db"));

  EXPECT_TRUE(testsupport::eventually([&] { return allAre(statusSolved); }, 120s, 500ms))
      << fmt::format("{}", fmt::join(testsupport::messagesOf(bridge->lines()), "\n"));
  for (const glpiTicket& t : tickets()) {
    SCOPED_TRACE(t.title);
    EXPECT_EQ(t.status, statusSolved);
    const auto notes = admin_->followupsOf(t.id);
    ASSERT_TRUE(notes) << notes.error();
    ASSERT_EQ(notes->size(), 1u);
    EXPECT_THAT(notes->front(), testing::StartsWith("RECOVERY: monitor "));
  }
}

// For each choice a down and an up are sent, the ticket's status and notes are checked, and then a
// second down shows whether the ticket is still in use.
TEST_F(rules, eachChoiceOfWhatARecoveryDoes) {
  struct row {
    std::string choice;
    std::int64_t status;
    std::size_t notes;
    std::string note;  // the start of the one note, if any
  };
  const row rows[] = {
      {"solve", statusSolved, 1, "RECOVERY: monitor "},
      {"note", statusNew, 1, "RECOVERY: monitor "},
      {"nothing", statusNew, 0, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.choice);
    const std::string monitor = fmt::format("{}-up-{}", tag_, r.choice);
    auto bridge = start({"BRIDGE_ON_UP=" + r.choice});
    ASSERT_TRUE(bridge);
    ASSERT_EQ(send(*bridge, testsupport::webhook(monitor, testsupport::down)), 200);
    ASSERT_EQ(send(*bridge, testsupport::webhook(monitor, testsupport::up)), 200);
    // Only this choice changes the status. For the others there is no change to wait for, and the
    // status is compared further down.
    if (r.choice == "solve") {
      ASSERT_TRUE(settles(monitor, 1, statusSolved));
    }
    // A recovery may finish after its answer.
    std::vector<std::string> notes;
    // The result is not used: `notes` keeps the last read, and the assertion after it reports the
    // count if the wait ran out. With no note expected, the first read ends the wait.
    testsupport::eventually(
        [&] {
          auto read = admin_->followupsOf(ticketsOf(monitor).at(0).id);
          notes = read ? *read : std::vector<std::string>{};
          return notes.size() >= r.notes;
        },
        settleLimit, settlePoll);
    ASSERT_EQ(notes.size(), r.notes);
    if (r.notes == 1) {
      EXPECT_THAT(notes[0], testing::StartsWith(r.note));
      EXPECT_THAT(notes[0], testing::EndsWith(r.choice == "note" ? "Ticket left open."
                                                                 : "with recovery evidence."));
    }
    EXPECT_EQ(ticketsOf(monitor).at(0).status, r.status);
    // A ticket left open is the one the next down re-uses.
    ASSERT_EQ(send(*bridge, testsupport::webhook(monitor, testsupport::down)), 200);
    // No reopening window is passed in this test, so a down after "solve" makes a second ticket.
    // After "note" or "nothing" the count stays at 1.
    EXPECT_EQ(ticketsOf(monitor).size(), r.status == statusSolved ? 2u : 1u);
  }
}

// Each item made here for the third case has one flag switched off, so each problem line can be
// traced to a single cause.
TEST_F(rules, checkNamesEachIdATicketCannotUse) {
  const std::int64_t group = item("Group", {{"name", tag_ + "-good"}, {"entities_id", 0}});
  const std::int64_t category = item("ITILCategory", {{"entities_id", 0}, {"is_recursive", 1}});
  const std::int64_t unassignable =
      item("Group", {{"name", tag_ + "-noassign"}, {"entities_id", 0}, {"is_assign", 0}});
  const std::int64_t unwatching =
      item("Group", {{"name", tag_ + "-nowatch"}, {"entities_id", 0}, {"is_watcher", 0}});
  const std::int64_t requestsOnly =
      item("ITILCategory", {{"name", tag_ + "-requests"}, {"entities_id", 0}, {"is_incident", 0}});
  const std::int64_t inactiveUser = item("User", {{"name", tag_ + "-gone"}, {"is_active", 0}});
  const std::int64_t hiddenSource =
      item("RequestType", {{"name", tag_ + "-hidden"}, {"is_ticketheader", 0}});
  ASSERT_TRUE(group && category && unassignable && unwatching && requestsOnly && inactiveUser &&
              hiddenSource);
  // Taken to be an id that no item in the test GLPI has.
  const std::int64_t missing = 999999;
  const std::string payload = folder_.write(
      "down.json", testsupport::webhook(tag_ + "-db", testsupport::down, {{"team", "db"}}));

  struct row {
    std::string name;
    std::vector<std::string> settings;
    bool withPayload;
    int status;
    // Lines that must each appear whole in the output. Their order is not checked and further
    // lines are allowed, so the second case spells out two problems and leaves the rest to "5
    // problems".
    std::vector<std::string> lines;
  };
  const row rows[] = {
      {"a good set-up with a payload",
       {fmt::format("GLPI_ASSIGN_GROUP_ID={}", group), fmt::format("GLPI_CATEGORY_ID={}", category),
        "GLPI_ASSIGN_USER_ID=4", "GLPI_REQUEST_TYPE_ID=1", "GLPI_ENTITY_ID=0"},
       true,
       0,
       {fmt::format("group {} (GLPI_ASSIGN_GROUP_ID): Group \"{}-good\"", group, tag_),
        "user 4 (GLPI_ASSIGN_USER_ID): User \"tech\"",
        fmt::format("a down of {}-db makes this ticket:", tag_),
        fmt::format("  title: [kuma] {}-db", tag_), "no problems"}},
      {"ids that do not exist",
       {fmt::format("GLPI_ENTITY_ID={}", missing), fmt::format("GLPI_ASSIGN_GROUP_ID={}", missing),
        fmt::format("GLPI_REQUESTER_USER_ID={}", missing),
        fmt::format("GLPI_CATEGORY_ID={}", missing),
        fmt::format("GLPI_REQUEST_TYPE_ID={}", missing)},
       false,
       1,
       {fmt::format("problem: entity {0} (GLPI_ENTITY_ID): GLPI has no Entity {0} that the API "
                    "user can see",
                    missing),
        fmt::format("problem: group {0} (GLPI_ASSIGN_GROUP_ID): GLPI has no Group {0} that the "
                    "API user can see",
                    missing),
        "5 problems"}},
      {"ids a ticket cannot use",
       {fmt::format("GLPI_ASSIGN_GROUP_ID={}", unassignable),
        fmt::format("GLPI_OBSERVER_GROUP_ID={}", unwatching),
        fmt::format("GLPI_CATEGORY_ID={}", requestsOnly),
        fmt::format("GLPI_ASSIGN_USER_ID={}", inactiveUser),
        fmt::format("GLPI_REQUEST_TYPE_ID={}", hiddenSource)},
       false,
       1,
       {fmt::format("problem: group {} (GLPI_ASSIGN_GROUP_ID) \"{}-noassign\": cannot be assigned "
                    "tickets (Assigned is off)",
                    unassignable, tag_),
        fmt::format("problem: observer_group {} (GLPI_OBSERVER_GROUP_ID) \"{}-nowatch\": cannot "
                    "observe tickets (Observer is off)",
                    unwatching, tag_),
        fmt::format("problem: category {} (GLPI_CATEGORY_ID) \"{}-requests\": not visible for "
                    "incidents (Visible for an incident is off)",
                    requestsOnly, tag_),
        fmt::format("problem: user {} (GLPI_ASSIGN_USER_ID) \"{}-gone\": not active", inactiveUser,
                    tag_),
        fmt::format("problem: request_type {} (GLPI_REQUEST_TYPE_ID) \"{}-hidden\": not offered "
                    "for tickets (Request source visible for tickets is off)",
                    hiddenSource, tag_),
        "5 problems"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // The payload path is optional: without it the check looks at the settings alone, with it the
    // check also prints the ticket that the down would make.
    std::vector<std::string> arguments{"check"};
    if (r.withPayload) arguments.push_back(payload);
    const auto ran =
        testsupport::runToEnd(tarnwickBinary(), arguments, environment(r.settings), answerLimit);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->status, r.status) << ran->out << ran->err;
    const std::vector<std::string> lines = ran->outLines();
    for (const std::string& want : r.lines) EXPECT_THAT(lines, Contains(want)) << ran->out;
  }
  // The payload's monitor name holds the tag, so a ticket made from it by the check would be found
  // here.
  EXPECT_TRUE(ticketsOf(tag_).empty()) << "the check writes nothing to GLPI";
}

}  // namespace
}  // namespace tarnwick::realglpi
