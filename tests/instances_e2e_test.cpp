// Two tarnwick instances behind one address, sharing their records in one MariaDB database, in
// front of one GLPI stand-in: downs of one monitor that reach both at the same moment make one
// ticket, and an instance killed in a storm loses nothing: its leases run out and the other
// takes its work up. Needs the test MariaDB that `make test-mariadb` starts; skipped without.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/standin/glpistandin.hpp"
#include "tests/support/crowd.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/glpiaccess.hpp"
#include "tests/support/kuma.hpp"
#include "tests/support/rawhttp.hpp"
#include "tests/support/requests.hpp"
#include "tests/support/tarnwickprocess.hpp"
#include "tests/support/testmariadb.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tarnwick::testsupport;
using tarnwick::standin::glpiStandin;

// The longest wait for the instances to bring GLPI in line: a killed instance's leases run out
// after 30 s, and its unanswered writes settle 2 s after that.
constexpr auto settleLimit = 120s;
constexpr std::int64_t solved = 5;

// What GLPI holds of each monitor: its tickets' statuses and their follow-up counts.
struct monitorTickets {
  std::vector<std::int64_t> statuses;
  std::vector<std::size_t> notes;
  bool operator==(const monitorTickets&) const = default;
};

std::map<std::string, monitorTickets> ticketsIn(const glpiStandin& glpi) {
  std::map<std::int64_t, std::size_t> notes;
  for (const auto& f : glpi.followups()) ++notes[f.ticketId];
  std::map<std::string, monitorTickets> out;
  for (const auto& t : glpi.tickets()) {
    out[t.name].statuses.push_back(t.status);
    out[t.name].notes.push_back(notes[t.id]);
  }
  return out;
}

class instances : public testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = whyNoTestMariadb(); !why.empty()) GTEST_SKIP() << why;
    auto db = freshTestMariadb();
    ASSERT_TRUE(db);
    db_ = *db;
    a_ = start();
    b_ = start();
    ASSERT_TRUE(a_ && b_);
  }

  std::optional<tarnwickProcess> start() {
    auto environment = glpiEnvironment(glpi_.baseURL());
    environment.push_back("BRIDGE_RETRY_FOR=1h");
    environment.insert(environment.end(),
                       {"BRIDGE_STATE=" + db_.url, "BRIDGE_STATE_PASSWORD_FILE=" + db_.passwordFile,
                        "BRIDGE_WRITE_SETTLE=2s"});
    auto started = tarnwickProcess::start(environment, {.startLimit = 30s, .metrics = true});
    EXPECT_TRUE(started) << started.error();
    if (!started) return std::nullopt;
    return std::move(*started);
  }

  // Every monitor's one ticket solved with one note.
  static std::map<std::string, monitorTickets> allSolved(const std::vector<std::string>& names) {
    std::map<std::string, monitorTickets> out;
    for (const std::string& name : names) out["[kuma] " + name] = {{solved}, {1}};
    return out;
  }

  glpiStandin glpi_{standinOptions()};
  testMariadb db_;
  std::optional<tarnwickProcess> a_;
  std::optional<tarnwickProcess> b_;
};

TEST_F(instances, twoDownsOfOneMonitorAtTwoInstancesMakeOneTicket) {
  constexpr int rounds = 100;
  std::vector<std::string> names;
  for (int round = 0; round < rounds; ++round) {
    const std::string name = fmt::format("both{:03}", round);
    names.push_back(name);
    // Both sent before either answer is read: they reach the two instances together.
    auto toA = connection::open(a_->port());
    auto toB = connection::open(b_->port());
    ASSERT_TRUE(toA && toB);
    const std::string down = postWebhook(webhook(name, tarnwick::testsupport::down));
    ASSERT_TRUE(toA->send(down) && toB->send(down));
    const auto fromA = toA->readReply(bodyRule::byHeaders, 30s);
    const auto fromB = toB->readReply(bodyRule::byHeaders, 30s);
    ASSERT_TRUE(fromA && fromB);
    EXPECT_EQ(fromA->status, 202);
    EXPECT_EQ(fromB->status, 202);
  }
  ASSERT_TRUE(eventually([&] { return glpi_.tickets().size() >= rounds; }, settleLimit, 50ms));
  for (int round = 0; round < rounds; ++round) {
    const auto& to = round % 2 == 0 ? *a_ : *b_;
    const auto reply = to.send(postWebhook(webhook(names[round], tarnwick::testsupport::up)), 30s);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 202);
  }
  const auto want = allSolved(names);
  eventually([&] { return ticketsIn(glpi_) == want; }, settleLimit, 100ms);
  EXPECT_EQ(ticketsIn(glpi_), want);
  fmt::print("{} rounds, {} tickets\n", rounds, glpi_.tickets().size());
}

TEST_F(instances, anInstanceKilledInAStormLosesNothing) {
  glpi_.setLatency(20ms);  // so that the kill finds work under way
  const auto names = monitorNames(60);
  std::vector<std::string> toA, toB;
  for (std::size_t i = 0; i < names.size(); ++i) {
    (i % 2 == 0 ? toA : toB).push_back(names[i]);
  }
  const auto downsA = storm(a_->port(), webhooks(toA, tarnwick::testsupport::down), 60s);
  const auto downsB = storm(b_->port(), webhooks(toB, tarnwick::testsupport::down), 60s);
  EXPECT_EQ(countOf(downsA, 202), toA.size());
  EXPECT_EQ(countOf(downsB, 202), toB.size());
  ASSERT_EQ(::kill(a_->pid(), SIGKILL), 0);
  a_->stop();
  a_ = start();
  ASSERT_TRUE(a_);
  // What the killed instance held comes back to the instances once its leases run out.
  eventually([&] { return glpi_.tickets().size() >= names.size(); }, settleLimit, 100ms);
  std::map<std::string, int> perMonitor;
  for (const auto& t : glpi_.tickets()) ++perMonitor[t.name];
  EXPECT_EQ(perMonitor.size(), names.size());
  for (const auto& [name, count] : perMonitor) EXPECT_EQ(count, 1) << name;
  // The ups go the other way round.
  const auto upsA = storm(a_->port(), webhooks(toB, tarnwick::testsupport::up), 60s);
  const auto upsB = storm(b_->port(), webhooks(toA, tarnwick::testsupport::up), 60s);
  EXPECT_EQ(countOf(upsA, 202), toB.size());
  EXPECT_EQ(countOf(upsB, 202), toA.size());
  const auto want = allSolved(names);
  eventually([&] { return ticketsIn(glpi_) == want; }, settleLimit, 100ms);
  EXPECT_EQ(ticketsIn(glpi_), want);
  fmt::print("{} monitors, {} tickets, {} follow-ups\n", names.size(), glpi_.tickets().size(),
             glpi_.followups().size());
}

// While the database is away nothing is accepted that is not stored, and /readyz says why; once
// it is back, events are taken again and the work goes on.
TEST_F(instances, answer503WhileTheDatabaseIsAwayAndGoOnOnceItIsBack) {
  if (db_.ctl.empty()) GTEST_SKIP() << "no TARNWICK_TEST_MARIADB_CTL to stop the server with";
  ASSERT_EQ(std::system((db_.ctl + " stop").c_str()), 0);
  const auto refused = a_->send(postWebhook(webhook("away", tarnwick::testsupport::down)), 30s);
  auto ready = connection::open(a_->metricsPort());
  ASSERT_TRUE(ready);
  ASSERT_TRUE(ready->send(get("/readyz")));
  const auto readiness = ready->readReply(bodyRule::byHeaders, 30s);
  const int restarted = std::system((db_.ctl + " start").c_str());
  ASSERT_EQ(restarted, 0);
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, "not stored\n");
  ASSERT_TRUE(readiness) << readiness.error();
  EXPECT_EQ(readiness->status, 503);
  EXPECT_NE(readiness->body.find("state"), std::string::npos) << readiness->body;

  ASSERT_TRUE(eventually(
      [&] {
        const auto r = a_->send(postWebhook(webhook("back", tarnwick::testsupport::down)), 30s);
        return r && r->status == 202;
      },
      settleLimit, 500ms));
  EXPECT_TRUE(eventually(
      [&] {
        const auto t = glpi_.tickets();
        return t.size() == 1 && t[0].name == "[kuma] back";
      },
      settleLimit, 100ms));
}

// A step whose write fails while the database is away lets its record go: its lease is not
// renewed any more, so once it runs out the work is taken up again, by this instance or the
// other, and every down answered 202 gets its ticket.
TEST_F(instances, workLetGoAfterAFailedWriteIsTakenUpWithinALease) {
  if (db_.ctl.empty()) GTEST_SKIP() << "no TARNWICK_TEST_MARIADB_CTL to stop the server with";
  // Each step is still waiting for GLPI when the database goes away, and writes what it found
  // (the search) while it is away.
  glpi_.setLatency(1s);
  const std::vector<std::string> names = monitorNames(6);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto& to = i % 2 == 0 ? a_ : b_;
    const auto stored = to->send(postWebhook(webhook(names[i], tarnwick::testsupport::down)), 30s);
    ASSERT_TRUE(stored) << stored.error();
    ASSERT_EQ(stored->status, 202);
  }
  ASSERT_EQ(std::system((db_.ctl + " stop").c_str()), 0);
  std::this_thread::sleep_for(5s);
  ASSERT_EQ(std::system((db_.ctl + " start").c_str()), 0);

  std::map<std::string, monitorTickets> want;
  for (const std::string& name : names) want["[kuma] " + name] = {{1}, {0}};
  // One lease (30 s) for the let-go records to come due, and the write's settle after it.
  EXPECT_TRUE(eventually([&] { return ticketsIn(glpi_) == want; }, 90s, 500ms));
  EXPECT_EQ(ticketsIn(glpi_), want);
}

}  // namespace
