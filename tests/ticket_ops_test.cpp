// The ticket operations of the GLPI client, against the GLPI stand-in.

#include <gtest/gtest.h>

#include "cmd/bridge/glpi.hpp"
#include "tests/standin/glpistandin.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

http::clientOptions shortLimit() {
  http::clientOptions options;
  options.timeLimit = 2s;
  return options;
}

class ticketOps : public ::testing::Test {
 protected:
  standin::glpiStandin glpi{{.appToken = "app", .userToken = "user"}};
  glpiClient client{glpi.baseURL(), "app", "user", shortLimit()};

  void SetUp() override { ASSERT_TRUE(client.ensureSession()); }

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
  EXPECT_EQ(client.openTicketFor("a&b=c d+e"), id);
  EXPECT_NE(lastTarget().find("criteria%5B0%5D%5Bvalue%5D=%5Bkuma%5D+a%26b%3Dc+d%2Be&"),
            std::string::npos);

  // Solved tickets are not found; open ones are.
  const auto solved = glpi.addTicket("[kuma] db", "x", 5);
  EXPECT_EQ(client.openTicketFor("db"), 0);
  const auto open = glpi.addTicket("[kuma] db", "x", 2);
  EXPECT_NE(open, solved);
  EXPECT_EQ(client.openTicketFor("db"), open);
}

TEST_F(ticketOps, ReadsTheTicketFromTheSearchRows) {
  struct Case {
    const char* name;
    std::string body;
    std::int64_t want;
    bool fails = false;
  };
  const Case cases[] = {
      {"first of two rows", R"({"data":[{"2":31,"1":"[kuma] web"},{"2":17,"1":"[kuma] web"}]})",
       31},
      {"no data member", R"({"totalcount":0,"count":0})", 0},
      {"empty data", R"({"data":[]})", 0},
      {"null data", R"({"data":null})", 0},
      {"large id", R"({"data":[{"2":1234567}]})", 1234567},
      {"id as text", R"({"data":[{"2":"88"}]})", 88},
      {"text without a number", R"({"data":[{"2":"x12"}]})", 0},
      {"fraction", R"({"data":[{"2":12.5}]})", 12},
      {"negative", R"({"data":[{"2":-3}]})", -3},
      {"out of range", R"({"data":[{"2":1e30}]})", 0},
      {"null row passed over", R"({"data":[null,{"2":5}]})", 5},
      {"row without an id passed over", R"({"data":[{"1":"[kuma] web"},{"2":6}]})", 6},
      {"first row decides even with 0", R"({"data":[{"2":null},{"2":7}]})", 0},
      {"row that is not an object", R"({"data":[5]})", 0, true},
      {"data that is not a list", R"({"data":{"2":5}})", 0, true},
      // The title search is "contains": only a row whose title is exactly ours counts.
      {"another monitor's ticket", R"({"data":[{"2":8,"1":"[kuma] webshop"}]})", 0},
      {"ours after another's",
       R"({"data":[{"2":8,"1":"[kuma] webshop"},{"2":9,"1":"[kuma] web"}]})", 9},
      {"title in another case", R"({"data":[{"2":8,"1":"[kuma] Web"}]})", 0},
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
  glpi.script({.status = 200, .body = R"({"data":[{"2":4,"1":"[kuma] a &#38; &#60;b&#62;"}]})"});
  EXPECT_EQ(client.openTicketFor("a & <b>"), 4);

  glpi.script({.status = 500, .body = R"(["ERROR_SQL","Unexpected SQL Error"])"});
  const auto failed = client.openTicketFor("web");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("GET /search/Ticket?criteria")) << failed.error();
  EXPECT_TRUE(failed.error().ends_with(": HTTP 500")) << failed.error();
}

TEST_F(ticketOps, CreatesAnIncidentTicket) {
  const auto id = client.createTicket("[kuma] web", "line one\nline two");
  ASSERT_TRUE(id);
  EXPECT_EQ(glpi.requests().back().body,
            R"({"input":{"content":"line one\nline two","name":"[kuma] web","type":1}})");
  const auto tickets = glpi.tickets();
  ASSERT_EQ(tickets.size(), 1u);
  EXPECT_EQ(tickets[0].id, *id);
  EXPECT_EQ(tickets[0].name, "[kuma] web");
  EXPECT_EQ(tickets[0].type, 1);

  glpi.script({.status = 201, .body = R"({"message":"no id"})"});
  EXPECT_EQ(client.createTicket("[kuma] x", "y"), 0);

  const auto refused = client.createTicket("[kuma] web", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "POST /Ticket: HTTP 400");
}

TEST_F(ticketOps, AddsAFollowupOnTheTicketOrThroughTheFallback) {
  const auto id = glpi.addTicket("[kuma] web", "x");
  const std::string body = R"({"input":{"content":"back up","items_id":)" + std::to_string(id) +
                           R"(,"itemtype":"Ticket"}})";

  glpi.clearRequests();
  ASSERT_TRUE(client.followup(id, "back up"));
  auto requests = glpi.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/apirest.php/Ticket/" + std::to_string(id) + "/ITILFollowup");
  EXPECT_EQ(requests[0].body, body);

  glpi.clearRequests();
  glpi.script({.status = 404, .body = R"(["ERROR_ITEM_NOT_FOUND","Item not found"])"});
  ASSERT_TRUE(client.followup(id, "back up"));
  requests = glpi.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/apirest.php/ITILFollowup");
  EXPECT_EQ(requests[1].body, body);
  EXPECT_EQ(glpi.followups().size(), 2u);

  glpi.script({.status = 400, .body = R"(["ERROR_GLPI_ADD",""])"}, 2);
  const auto failed = client.followup(id, "back up");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "POST /ITILFollowup: HTTP 400");
}

}  // namespace
}  // namespace tarnwick
