// The ticket operations over a GLPI session, against the GLPI stand-in.

#include <gtest/gtest.h>

#include <functional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/metrics.hpp"
#include "desk/tickettitle.hpp"
#include "glpi/glpitickets.hpp"
#include "tests/standin/glpistandin.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

// Two seconds lie below the three-second delay scripted in the follow-up test, so that case ends
// in the client's timeout and not in the late reply.
http::clientOptions shortLimit() {
  http::clientOptions options;
  options.timeLimit = 2s;
  return options;
}

class ticketOps : public ::testing::Test {
 protected:
  standin::glpiStandin glpi{{.appToken = "app", .userToken = "user"}};
  glpiSession session{glpi.baseURL(), "app", "user", shortLimit()};
  int severalOpen = 0;  // searches that found several open tickets with the monitor's title
  glpiTickets client{session, [this] { ++severalOpen; }};

  void SetUp() override { ASSERT_TRUE(session.ensureSession()); }

  // The search request that went out, as GLPI received it.
  std::string lastTarget() const { return glpi.requests().back().target; }
};

TEST_F(ticketOps, SearchesByTitleAndNotClosedStatus) {
  ASSERT_EQ(client.openTicketFor("web"), 0);
  EXPECT_EQ(lastTarget(),
            "/apirest.php/search/Ticket?"
            "criteria%5B0%5D%5Bfield%5D=1&criteria%5B0%5D%5Bsearchtype%5D=contains&criteria%5B0%"
            "5D%5Bvalue%5D=%5Bkuma%5D+web&criteria%5B1%5D%5Bfield%5D=12&criteria%5B1%5D%5Blink%5D="
            "AND&criteria%5B1%5D%5Bsearchtype%5D=equals&criteria%5B1%5D%5Bvalue%5D=notold&is_"
            "deleted=0");

  // Characters that mean something in a query travel escaped and find their ticket.
  const auto id = glpi.addTicket("[kuma] a&b=c d+e", "x");
  glpi.clearRequests();
  EXPECT_EQ(client.openTicketFor("a&b=c d+e"), id);
  EXPECT_EQ(glpi.requests().size(), 1u);
  EXPECT_NE(lastTarget().find("criteria%5B0%5D%5Bvalue%5D=%5Bkuma%5D+a%26b%3Dc+d%2Be&"),
            std::string::npos);

  // Solved tickets are not found; open ones are.
  const auto solved = glpi.addTicket("[kuma] db", "x", 5);
  EXPECT_EQ(client.openTicketFor("db"), 0);
  const auto open = glpi.addTicket("[kuma] db", "x", 2);
  EXPECT_NE(open, solved);
  EXPECT_EQ(client.openTicketFor("db"), open);
  EXPECT_EQ(severalOpen, 0);

  // A second open ticket of the monitor's (a write GLPI made late, a person's copy) is told of,
  // and the search still names one of them; a title that merely contains the monitor's is not.
  glpi.addTicket("[kuma] db2", "x", 1);
  EXPECT_EQ(client.openTicketFor("db"), open);
  EXPECT_EQ(severalOpen, 0);
  const auto late = glpi.addTicket("[kuma] db", "x", 1);
  const auto found = client.openTicketFor("db");
  ASSERT_TRUE(found);
  EXPECT_TRUE(*found == open || *found == late) << *found;
  EXPECT_EQ(severalOpen, 1);
}

TEST_F(ticketOps, ReadsTheTicketFromTheSearchRows) {
  struct Case {
    const char* name;
    std::string body;
    std::int64_t want;
    bool fails = false;
  };
  const Case cases[] = {
      {"first of two rows",
       R"({"totalcount":2,"data":[{"2":31,"1":"[kuma] web"},{"2":17,"1":"[kuma] web"}]})", 31},
      {"no data member", R"({"totalcount":0,"count":0})", 0},
      {"empty data", R"({"totalcount":0,"data":[]})", 0},
      {"null data", R"({"totalcount":0,"data":null})", 0},
      {"large id", R"({"totalcount":1,"data":[{"2":1234567}]})", 1234567},
      {"id as text", R"({"totalcount":1,"data":[{"2":"88"}]})", 88},
      {"text without a number", R"({"totalcount":1,"data":[{"2":"x12"}]})", 0},
      {"fraction", R"({"totalcount":1,"data":[{"2":12.5}]})", 12},
      {"negative", R"({"totalcount":1,"data":[{"2":-3}]})", -3},
      {"out of range", R"({"totalcount":1,"data":[{"2":1e30}]})", 0},
      {"null row passed over", R"({"totalcount":2,"data":[null,{"2":5}]})", 5},
      {"row without an id passed over", R"({"totalcount":2,"data":[{"1":"[kuma] web"},{"2":6}]})",
       6},
      {"first row decides even with 0", R"({"totalcount":2,"data":[{"2":null},{"2":7}]})", 0},
      {"row that is not an object", R"({"totalcount":1,"data":[5]})", 0, true},
      {"data that is not a list", R"({"totalcount":0,"data":{"2":5}})", 0, true},
      // The title search is "contains": only a row whose title is exactly ours counts.
      {"another monitor's ticket", R"({"totalcount":1,"data":[{"2":8,"1":"[kuma] webshop"}]})", 0},
      {"ours after another's",
       R"({"totalcount":2,"data":[{"2":8,"1":"[kuma] webshop"},{"2":9,"1":"[kuma] web"}]})", 9},
      {"title in another case", R"({"totalcount":1,"data":[{"2":8,"1":"[kuma] Web"}]})", 0},
      // A success status alone is not GLPI's word: its database gone, GLPI 10 answers 200 and
      // an HTML page.
      {"HTML page", "<html><body>Mysql Error</body></html>", 0, true},
      {"object that is no search result", R"({"data":[{"2":5}]})", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    glpi.script({.status = 200, .body = c.body});
    const auto got = client.openTicketFor("web");
    ASSERT_EQ(got.has_value(), !c.fails);
    if (got) {
      EXPECT_EQ(*got, c.want);
    }
  }

  // GLPI 10 gives titles back HTML-encoded.
  glpi.script({.status = 200,
               .body = R"({"totalcount":1,"data":[{"2":4,"1":"[kuma] a &#38; &#60;b&#62;"}]})"});
  EXPECT_EQ(client.openTicketFor("a & <b>"), 4);

  glpi.script({.status = 500, .body = R"(["ERROR_SQL","Unexpected SQL Error"])"});
  const auto failed = client.openTicketFor("web");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text.starts_with("GET /search/Ticket?criteria"))
      << failed.error().text;
  EXPECT_TRUE(failed.error().text.ends_with(": HTTP 500 ERROR_SQL: Unexpected SQL Error"))
      << failed.error().text;
}

TEST_F(ticketOps, CreatesAnIncidentTicket) {
  const auto id = client.createTicket("[kuma] web", "line one\nline two", {});
  ASSERT_TRUE(id);
  EXPECT_EQ(glpi.requests().back().body,
            R"({"input":{"content":"line one\nline two","name":"[kuma] web","type":1}})");
  const auto tickets = glpi.tickets();
  ASSERT_EQ(tickets.size(), 1u);
  EXPECT_EQ(tickets[0].id, *id);
  EXPECT_EQ(tickets[0].name, "[kuma] web");
  EXPECT_EQ(tickets[0].type, 1);

  // A creation that names no ticket made none that tarnwick could follow.
  const struct {
    const char* name;
    int status;
    std::string body;
    std::string want;
  } unnamed[] = {
      {"no id", 201, R"({"message":"no id"})", "POST /Ticket: HTTP 201: not GLPI's reply (no id)"},
      {"id 0", 201, R"({"id":0})", "POST /Ticket: HTTP 201: not GLPI's reply (no id)"},
      {"HTML page", 200, "<html>Mysql Error</html>",
       "POST /Ticket: HTTP 200: not GLPI's reply (syntax error)"},
  };
  for (const auto& c : unnamed) {
    SCOPED_TRACE(c.name);
    glpi.script({.status = c.status, .body = c.body});
    const auto created = client.createTicket("[kuma] x", "y", {});
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().text, c.want);
  }

  const auto refused = client.createTicket("[kuma] web", "", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text,
            "POST /Ticket: HTTP 400 ERROR_GLPI_ADD: Mandatory fields are not filled. Please "
            "correct: Description");
}

TEST_F(ticketOps, AddsAFollowupOnTheTicketOrThroughTheFallback) {
  const auto id = glpi.addTicket("[kuma] web", "x");
  const std::string body = R"({"input":{"content":"back up","items_id":)" + std::to_string(id) +
                           R"(,"itemtype":"Ticket"}})";

  glpi.clearRequests();
  ASSERT_TRUE(client.followup(id, "back up", followupKind::note));
  auto requests = glpi.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/apirest.php/Ticket/" + std::to_string(id) + "/ITILFollowup");
  EXPECT_EQ(requests[0].body, body);

  glpi.clearRequests();
  glpi.script({.status = 404, .body = R"(["ERROR_ITEM_NOT_FOUND","Item not found"])"});
  ASSERT_TRUE(client.followup(id, "back up", followupKind::note));
  requests = glpi.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/apirest.php/ITILFollowup");
  EXPECT_EQ(requests[1].body, body);
  EXPECT_EQ(glpi.followups().size(), 2u);

  glpi.script({.status = 400, .body = R"(["ERROR_GLPI_ADD",""])"}, 2);
  const auto failed = client.followup(id, "back up", followupKind::note);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "POST /ITILFollowup: HTTP 400 ERROR_GLPI_ADD");
}

// The plain form is a second request for the same note: it may go out only when GLPI's answer
// to the first proves that GLPI added nothing. Otherwise the first form's failure is the result,
// and GLPI holds at most the one note.
TEST_F(ticketOps, SendsTheFollowupAgainOnlyWhenGlpiRefusedTheFirstForm) {
  const auto id = glpi.addTicket("[kuma] web", "x");
  const std::string onTicket = fmt::format("/Ticket/{}/ITILFollowup", id);
  const std::string lost = fmt::format(R"(POST "{}{}": )", glpi.baseURL(), onTicket);
  const std::string http = "POST " + onTicket + ": HTTP ";
  const auto answer = [](int status, std::string body) {
    return standin::fault{.status = status, .body = std::move(body)};
  };
  const auto afterAdding = [](standin::fault f) {
    f.handled = true;
    return f;
  };
  const std::string refusedAdd =
      R"(["ERROR_GLPI_ADD","You don't have permission to perform this action."])";
  const std::string notRouted =
      R"(["ERROR_RESOURCE_NOT_FOUND_NOR_COMMONDBTM","resource not found or not an instance of )"
      R"(CommonDBTM"])";
  const std::string noRight =
      R"(["ERROR_RIGHT_MISSING","You don't have permission to perform this action."])";
  struct Case {
    const char* name;
    standin::fault first;
    bool plainSent;
    std::size_t notes;  // in GLPI afterwards
    std::string error;  // "" for success
    bool exact = true;  // else `error` is the start of it
  };
  const Case cases[] = {
      {"GLPI does not route the item-level path", answer(400, notRouted), true, 1, ""},
      {"GLPI refuses the add", answer(400, refusedAdd), true, 1, ""},
      {"GLPI misses a right", answer(403, noRight), true, 1, ""},
      {"nothing serves the path", answer(404, "<html>Not Found</html>"), true, 1, ""},
      {"nothing takes the method there", answer(405, ""), true, 1, ""},
      {"added, then answered after the time limit", afterAdding({.delay = 3s}), false, 1,
       lost + "timeout: ", false},
      {"added, then a server error",
       afterAdding(answer(500, R"(["ERROR_SQL","Unexpected SQL Error"])")), false, 1,
       http + "500 ERROR_SQL: Unexpected SQL Error"},
      {"added, then a proxy's error page", afterAdding(answer(502, "<html>Bad Gateway</html>")),
       false, 1, http + "502"},
      {"added, then a creation reply without an id", afterAdding(answer(201, R"({"message":""})")),
       false, 1, http + "201: not GLPI's reply (no id)"},
      {"GLPI's database is away", answer(200, "<html><body>Mysql Error</body></html>"), false, 0,
       http + "200: not GLPI's reply (syntax error)"},
      {"a 400 in another server's words", answer(400, "<html>Bad Request</html>"), false, 0,
       http + "400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = glpi.followupsOf(id).size();
    glpi.clearRequests();
    glpi.script(c.first);
    const auto noted = client.followup(id, "back up", followupKind::note);
    std::vector<std::string> targets;
    for (const auto& r : glpi.requests()) targets.push_back(r.target);
    std::vector<std::string> want = {"/apirest.php" + onTicket};
    if (c.plainSent) want.push_back("/apirest.php/ITILFollowup");
    EXPECT_EQ(targets, want);
    EXPECT_EQ(glpi.followupsOf(id).size() - before, c.notes);
    if (c.error.empty()) {
      EXPECT_TRUE(noted) << noted.error().text;
      continue;
    }
    EXPECT_FALSE(noted);
    if (noted) continue;
    if (c.exact) {
      EXPECT_EQ(noted.error().text, c.error);
    } else {
      EXPECT_TRUE(noted.error().text.starts_with(c.error)) << noted.error().text;
    }
  }
}

// Kept within what GLPI stores: 255 characters, counted after GLPI 10's encoding of & < >. A
// title with one of those is searched for a second time in 10's encoded form.
TEST(ticketTitles, FitWhatGlpiStoresAndSearchForWhatItCanMatch) {
  // The prefix "[kuma] " takes 7 of the 255 characters, which leaves 248 for the name.
  const std::string longName(300, 'a');
  const std::string ampersands(100, '&');
  std::string encodedAmpersands;
  // Encoded, each & takes five characters. 49 of them give 7 + 245 = 252; a fiftieth would make
  // 257 and no longer fit.
  for (int i = 0; i < 49; ++i) encodedAmpersands += "&#38;";
  std::string accented;
  // This letter takes two bytes in UTF-8, so the 248 characters that are kept are 496 bytes.
  // Cutting by bytes would keep only half as many.
  for (int i = 0; i < 300; ++i) accented += "\u00e9";
  using values = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string monitor;
    std::string title;
    // In the order in which they are tried.
    values searchValues;
  };
  // The first value may be wider than the title, as the exact-title check sorts out the extra
  // rows. Around angle brackets the longest piece is taken: "[kuma] db" with 9 characters beats
  // "primary" with 7, while "a-longer-part" with 13 beats "[kuma] x" with 8. A closing dollar is
  // dropped from the value together with the blanks around it, but it stays in the title.
  const Case cases[] = {
      {"plain", "web", "[kuma] web", {"[kuma] web"}},
      {"characters of a query", "a=b c+d", "[kuma] a=b c+d", {"[kuma] a=b c+d"}},
      {"ampersand: as it is, then encoded", "a&b", "[kuma] a&b", {"[kuma] a&b", "[kuma] a&#38;b"}},
      {"angle brackets: the longest part without them",
       "db<primary>",
       "[kuma] db<primary>",
       {"[kuma] db", "[kuma] db&#60;primary&#62;"}},
      {"a longer part after a bracket",
       "x>a-longer-part",
       "[kuma] x>a-longer-part",
       {"a-longer-part", "[kuma] x&#62;a-longer-part"}},
      {"trailing dollar means ends-with", "cost$", "[kuma] cost$", {"[kuma] cost"}},
      {"dollar and blanks at the end", "cost $ $", "[kuma] cost $ $", {"[kuma] cost"}},
      {"dollar after an ampersand", "a&b$", "[kuma] a&b$", {"[kuma] a&b", "[kuma] a&#38;b"}},
      {"dollar inside is literal", "a$b", "[kuma] a$b", {"[kuma] a$b"}},
      {"long name cut to 255",
       longName,
       "[kuma] " + longName.substr(0, 248),
       {"[kuma] " + longName.substr(0, 248)}},
      {"each & counts five",
       ampersands,
       "[kuma] " + ampersands.substr(0, 49),
       {"[kuma] " + ampersands.substr(0, 49), "[kuma] " + encodedAmpersands}},
      {"characters, not bytes",
       accented,
       "[kuma] " + accented.substr(0, 2 * 248),
       {"[kuma] " + accented.substr(0, 2 * 248)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // titleSearchValues gets the finished title, already cut, so its values never look for text
    // that was not sent.
    EXPECT_EQ(ticketTitle(c.monitor), c.title);
    EXPECT_EQ(titleSearchValues(c.title), c.searchValues);
  }
}

// Names with characters that HTML encoding, the search or SQL patterns treat specially, and names
// near the length limit. Thirty ampersands still fit, at 7 + 150 = 157 characters; with sixty the
// title is cut to 49 of them and loses "tail". The static list keeps its order, which the upgrade
// test relies on to pair names with ids.
const std::vector<std::string>& awkwardMonitors() {
  static const std::vector<std::string> monitors = {"db<primary>",
                                                    "cost$",
                                                    "a & <b>",
                                                    "a&b",
                                                    "x>y$",
                                                    "50%_off",
                                                    "it's \"quoted\"",
                                                    "caf\u00e9 \u65e5\u672c",
                                                    std::string(300, 'n'),
                                                    std::string(30, '&'),
                                                    std::string(60, '&') + "tail"};
  return monitors;
}

// Both releases: GLPI 10 stores & < > encoded and cuts at 255 characters, GLPI 11 stores the
// title as sent and refuses a longer one.
TEST(ticketTitles, AreFoundAgainAsEachGlpiReleaseStoresThem) {
  for (const int version : {10, 11}) {
    SCOPED_TRACE(fmt::format("GLPI {}", version));
    standin::glpiStandin glpi{{.version = version, .appToken = "app", .userToken = "user"}};
    glpiSession session{glpi.baseURL(), "app", "user", shortLimit()};
    glpiTickets client{session};
    for (const std::string& monitor : awkwardMonitors()) {
      SCOPED_TRACE(monitor.substr(0, 20));
      if (ticketTitle(monitor) == "[kuma] " + monitor) {
        // Its search finds this one too: only the exact title counts. (Titles longer than GLPI
        // keeps cannot have such a look-alike.)
        const auto lookalike = client.createTicket(ticketTitle(monitor + " (old)"), "x", {});
        ASSERT_TRUE(lookalike) << lookalike.error().text;
      }
      const auto id = client.createTicket(ticketTitle(monitor), "x", {});
      ASSERT_TRUE(id) << id.error().text;
      EXPECT_EQ(client.openTicketFor(monitor), *id);
    }
  }
}

// An 11 upgraded from 10 holds both forms: what 10 wrote stays encoded, and its search compares
// the value with the stored text; what 11 writes after the upgrade is raw.
TEST(ticketTitles, AreFoundAgainAfterAnUpgradeFrom10To11) {
  standin::glpiStandin glpi{{.version = 10, .appToken = "app", .userToken = "user"}};
  glpiSession session{glpi.baseURL(), "app", "user", shortLimit()};
  glpiTickets client{session};
  std::vector<std::int64_t> before;
  for (const std::string& monitor : awkwardMonitors()) {
    const auto id = client.createTicket(ticketTitle(monitor), "x", {});
    ASSERT_TRUE(id) << id.error().text;
    before.push_back(*id);
  }
  glpi.upgradeTo11();
  for (std::size_t i = 0; i < awkwardMonitors().size(); ++i) {
    const std::string& monitor = awkwardMonitors()[i];
    SCOPED_TRACE(monitor.substr(0, 20));
    EXPECT_EQ(client.openTicketFor(monitor), before[i]) << "written by 10";
    const auto after = client.createTicket(ticketTitle("new " + monitor), "x", {});
    ASSERT_TRUE(after) << after.error().text;
    EXPECT_EQ(client.openTicketFor("new " + monitor), *after) << "written by 11";
  }

  // An ordinary name asks once, as before the upgrade; one with '&' asks again in 10's form only
  // when the first search found nothing.
  const struct {
    std::string monitor;
    std::size_t searches;
  } counted[] = {{"web", 1}, {"new a&b", 1}, {"a&b", 2}, {"gone a&b", 2}};
  for (const auto& c : counted) {
    SCOPED_TRACE(c.monitor);
    glpi.clearRequests();
    ASSERT_TRUE(client.openTicketFor(c.monitor));
    EXPECT_EQ(glpi.requests().size(), c.searches);
  }
}

TEST_F(ticketOps, LooksBeyondTheFirstPageOnlyWhileItHoldsNoExactTitle) {
  // Open tickets whose titles contain ours and sort before it fill GLPI's first page.
  for (int i = 0; i < 25; ++i) glpi.addTicket(fmt::format("!{:02} [kuma] web", i), "x");
  // "!" sorts before "[", so this ticket comes last of 26, at row 25 counted from 0. That is past
  // the first page, which ends at row 19, and inside the second request's range of 20 to 119.
  const auto id = glpi.addTicket("[kuma] web", "x");
  glpi.clearRequests();
  EXPECT_EQ(client.openTicketFor("web"), id);
  auto requests = glpi.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].target.contains("range"));
  EXPECT_TRUE(requests[1].target.ends_with("&range=20-119")) << requests[1].target;

  // GLPI's count ends the search: one page when it holds every match, more when it does not.
  glpi.clearRequests();
  EXPECT_EQ(client.openTicketFor("nothing"), 0);
  EXPECT_EQ(glpi.requests().size(), 1u);
  glpi.clearRequests();
  // The first page brings 20 of the 26 matches and the second the other 6. With the count reached,
  // no third request follows.
  EXPECT_EQ(client.openTicketFor("w"), 0);
  EXPECT_EQ(glpi.requests().size(), 2u) << "26 titles contain \"[kuma] w\", none is it";

  // A bounded search: past 1000 rows, the ticket counts as not found.
  for (int i = 25; i < 1100; ++i) glpi.addTicket(fmt::format("!{:04} [kuma] db", i), "x");
  // The loop adds 1075 look-alikes, so this ticket is at row 1075, beyond the bound.
  glpi.addTicket("[kuma] db", "x");
  glpi.clearRequests();
  EXPECT_EQ(client.openTicketFor("db"), 0);
  requests = glpi.requests();
  // One request for the first 20 rows, nine for 100 rows each up to row 919, and a last one
  // shortened to 80 rows so that it stops at 1000.
  ASSERT_EQ(requests.size(), 11u);
  EXPECT_TRUE(requests.back().target.ends_with("&range=920-999")) << requests.back().target;
}

TEST_F(ticketOps, ReadsWhetherATicketIsStillOpen) {
  const auto open = glpi.addTicket("[kuma] a", "x", 2);
  const auto solved = glpi.addTicket("[kuma] b", "x", 5);
  const auto closed = glpi.addTicket("[kuma] c", "x", 6);
  // Status 1 is neither the solved nor the closed one used above, so only the trash can make this
  // ticket count as ended.
  const auto trashed = glpi.addTicket("[kuma] d", "x", 1);
  ASSERT_TRUE(glpi.trashTicket(trashed));
  struct Case {
    const char* name;
    std::int64_t ticket;
    bool open;
    std::string_view endState;
  };
  const Case cases[] = {
      {"open", open, true, ""},
      {"solved", solved, false, "solved"},
      {"closed", closed, false, "closed"},
      {"in the trash", trashed, false, "deleted"},
      {"gone", 999, false, "gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto state = client.readTicket(c.ticket);
    // A ticket that does not exist, such as 999, is a successful reading with the end state
    // "gone", not an error.
    ASSERT_TRUE(state) << state.error().text;
    EXPECT_EQ(state->isOpen(), c.open);
    if (!c.open) {
      EXPECT_EQ(state->endState(), c.endState);
    }
  }

  // An unreadable page must not pass for "gone": the ticket is still open, and only the reading
  // failed.
  glpi.script({.status = 200, .body = "<html>Mysql Error</html>"});
  const auto unreadable = client.readTicket(open);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().text,
            fmt::format("GET /Ticket/{}: HTTP 200: not GLPI's reply (syntax error)", open));
}

TEST_F(ticketOps, SolvesOnlyWhenGlpiConfirmsTheUpdate) {
  const auto id = glpi.addTicket("[kuma] web", "x");
  ASSERT_TRUE(client.solveTicket(id));
  EXPECT_EQ(glpi.tickets()[0].status, 5);
  EXPECT_EQ(glpi.requests().back().body, R"({"input":{"status":5}})");

  const std::string path = fmt::format("PUT /Ticket/{}: HTTP 200: ", id);
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  // A confirmation is a list holding an entry under the ticket's own id. The last body has the
  // right entry but no list around it; the doubled braces are how fmt writes single ones.
  const Case cases[] = {
      {"HTML page", "<html>Mysql Error</html>", path + "not GLPI's reply (syntax error)"},
      {"empty list", "[]", path + "not GLPI's reply (no result for the ticket)"},
      {"another ticket's result", R"([{"999":true,"message":""}])",
       path + "not GLPI's reply (no result for the ticket)"},
      {"not a list", fmt::format(R"({{"{}":true}})", id),
       path + "not GLPI's reply (json: cannot read object into results)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    glpi.script({.status = 200, .body = c.body});
    // The ticket has been solved since the first call, so these failures come from the reply
    // alone.
    const auto solved = client.solveTicket(id);
    ASSERT_FALSE(solved);
    EXPECT_EQ(solved.error().text, c.want);
  }
}

// Each operation counts its requests under its own name, whatever their method and path: the
// fallback of a follow-up, a read of follow-ups, the request sent again on a new session.
TEST(ticketOperations, CountTheirRequestsUnderTheirOwnName) {
  standin::glpiStandin glpi{{.appToken = "app", .userToken = "user"}};
  std::vector<glpiOperation> told;
  glpiSession session{
      glpi.baseURL(), "app", "user", shortLimit(), {.request = [&](glpiOperation o, long, double) {
        told.push_back(o);
      }}};
  glpiTickets tickets{session};
  ASSERT_TRUE(session.ensureSession());
  const auto id = glpi.addTicket("[kuma] web", "x");
  using op = glpiOperation;
  struct Case {
    const char* name;
    std::function<bool()> run;
    std::vector<glpiOperation> want;
  };
  const Case cases[] = {
      {"search", [&] { return tickets.openTicketFor("web").has_value(); }, {op::search}},
      {"create",
       [&] { return tickets.createTicket("[kuma] db", "x", {}).has_value(); },
       {op::create}},
      {"follow-up",
       [&] { return tickets.followup(id, "x", followupKind::note).has_value(); },
       {op::followup}},
      {"follow-up through the fallback",
       [&] {
         glpi.script({.status = 404, .body = R"(["ERROR_ITEM_NOT_FOUND","Item not found"])"});
         return tickets.followup(id, "x", followupKind::note).has_value();
       },
       {op::followup, op::followup}},
      {"follow-ups read", [&] { return tickets.followupTexts(id).has_value(); }, {op::read}},
      {"ticket read", [&] { return tickets.readTicket(id).has_value(); }, {op::read}},
      {"item read", [&] { return tickets.readItem("Ticket", id).has_value(); }, {op::read}},
      {"solve", [&] { return tickets.solveTicket(id).has_value(); }, {op::solve}},
      {"sent again on a new session",
       [&] {
         glpi.forgetSessions();
         return tickets.readTicket(id).has_value();
       },
       {op::read, op::session, op::read}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    told.clear();
    EXPECT_TRUE(c.run());
    std::vector<std::string_view> names;
    for (const glpiOperation o : told) names.push_back(operationName(o));
    std::vector<std::string_view> want;
    for (const glpiOperation o : c.want) want.push_back(operationName(o));
    EXPECT_EQ(names, want);
  }
}

}  // namespace
}  // namespace tarnwick
