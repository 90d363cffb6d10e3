// Two tarnwick instances behind one address, sharing their records in one MariaDB database, in
// front of one GLPI stand-in: downs of one monitor that reach both at the same moment make one
// ticket, and an instance killed in a storm loses nothing: its leases run out and the other
// takes its work up. An instance stopped (SIGSTOP) stands in for a host that hangs: a down it
// takes late is older than the up the other worked, a write it sent GLPI may land after its
// lease ran out, and an instance whose clock is ahead must not take the leases it still holds.
// Needs the test MariaDB that `make test-mariadb` starts; skipped without.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/standin/glpistandin.hpp"
#include "tests/support/crowd.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/exposition.hpp"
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

// As a failure shows it: "statuses [5, 1] notes [1, 0]".
void PrintTo(const monitorTickets& m, std::ostream* out) {
  *out << fmt::format("statuses [{}] notes [{}]", fmt::join(m.statuses, ", "),
                      fmt::join(m.notes, ", "));
}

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

// Whether GLPI holds of the monitor what its last event (down or up) calls for: one open ticket
// after a down and none after an up, and each ticket noted as recovered once at most, a solved
// one exactly once; what it holds, when not.
testing::AssertionResult inLine(const glpiStandin& glpi, std::string_view monitor,
                                std::int64_t last) {
  const std::string title = fmt::format("[kuma] {}", monitor);
  const std::string recovered = fmt::format("RECOVERY: monitor {} back UP", monitor);
  std::size_t open = 0;
  bool notesWrong = false;
  std::string held;
  for (const auto& t : glpi.tickets()) {
    if (t.name != title) continue;
    const auto notes = glpi.followupsOf(t.id);
    const auto recoveries =
        std::ranges::count_if(notes, [&](const auto& f) { return f.content.contains(recovered); });
    const bool isOpen = !t.deleted && t.status < solved;
    if (isOpen) ++open;
    notesWrong = notesWrong || recoveries > 1 || (t.status == solved && recoveries != 1);
    held += fmt::format(" ticket {} status {}, {} notes of which {} recovery notes;", t.id,
                        t.status, notes.size(), recoveries);
  }
  const std::size_t wanted = last == tarnwick::testsupport::down ? 1 : 0;
  if (open == wanted && !notesWrong) return testing::AssertionSuccess();
  return testing::AssertionFailure()
         << fmt::format("{}: {} open after {}, GLPI holds{}", monitor, open,
                        last == tarnwick::testsupport::down ? "a down" : "an up",
                        held.empty() ? " nothing" : held);
}

// The value of a series on an instance's /metrics, 0 while it is not there. Never asked of a
// stopped instance: it would not answer.
double metric(const tarnwickProcess& instance, std::string_view series) {
  const auto scraped = roundTrip(instance.metricsPort(), get("/metrics"), 30s);
  if (!scraped || scraped->status != 200) return 0;
  return seriesValue(scraped->body, series).value_or(0);
}

// The downs an instance has seen through: a ticket made, found, or reopened.
double downsWorked(const tarnwickProcess& instance) {
  return metric(instance, R"(tarnwick_incidents_total{outcome="created"})") +
         metric(instance, R"(tarnwick_incidents_total{outcome="reused"})") +
         metric(instance, R"(tarnwick_incidents_total{outcome="reopened"})");
}

// The recoveries an instance has seen through: the ticket solved, noted, or found closed.
double recoveriesEnded(const tarnwickProcess& instance) {
  return metric(instance, R"(tarnwick_recoveries_total{result="solved"})") +
         metric(instance, R"(tarnwick_recoveries_total{result="noted"})") +
         metric(instance, R"(tarnwick_recoveries_total{result="skipped"})");
}

// An event sent to an instance and stored there (202).
testing::AssertionResult stored(const tarnwickProcess& instance, std::string_view monitor,
                                std::int64_t status, std::string_view time) {
  const auto answer = instance.send(postWebhook(webhookAt(monitor, status, time)), 30s);
  if (!answer) return testing::AssertionFailure() << answer.error();
  if (answer->status != 202) {
    return testing::AssertionFailure() << answer->status << " " << answer->body;
  }
  return testing::AssertionSuccess();
}

// The process's state as the kernel shows it: 'T' once a SIGSTOP has taken hold.
char processState(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  const std::string stat{std::istreambuf_iterator<char>(in), {}};
  const auto nameEnd = stat.rfind(')');
  return nameEnd == std::string::npos || nameEnd + 2 >= stat.size() ? '?' : stat[nameEnd + 2];
}

// SIGSTOP, once the kernel shows it stopped: from then on the instance neither works nor renews
// a lease, and what is sent to it waits in its sockets until SIGCONT.
bool frozen(const tarnwickProcess& instance) {
  return ::kill(instance.pid(), SIGSTOP) == 0 &&
         eventually([&] { return processState(instance.pid()) == 'T'; }, 30s);
}

bool thawed(const tarnwickProcess& instance) {
  return ::kill(instance.pid(), SIGCONT) == 0;
}

// libfaketime, which scripts/mariadb-rig installs, and what runs an instance's wall clock 40 s
// ahead of this machine's, its steady clock (its timers, its time limits) as it is.
constexpr std::string_view fakeTime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
const std::vector<std::string> clockAhead = {fmt::format("LD_PRELOAD={}", fakeTime),
                                             "FAKETIME=+40s", "FAKETIME_DONT_FAKE_MONOTONIC=1"};

// How far an instance's wall clock is ahead of this process's, by the Date of its answer.
std::optional<std::chrono::seconds> clockLead(const tarnwickProcess& instance) {
  const auto answer = instance.send(get("/healthz"), 30s);
  const auto date = answer ? answer->header("Date") : std::nullopt;
  std::tm told{};
  if (!date || ::strptime(date->c_str(), "%a, %d %b %Y %H:%M:%S GMT", &told) == nullptr) {
    return std::nullopt;
  }
  return std::chrono::seconds(::timegm(&told) - std::time(nullptr));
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

  // What every instance is started with beyond GLPI, the database and the retries.
  virtual std::vector<std::string> settings() const { return {"BRIDGE_WRITE_SETTLE=2s"}; }

  // An instance with settings(), then `extra`.
  std::optional<tarnwickProcess> start(const std::vector<std::string>& extra = {}) {
    auto environment = glpiEnvironment(glpi_.baseURL());
    environment.push_back("BRIDGE_RETRY_FOR=1h");
    environment.insert(environment.end(), {"BRIDGE_STATE=" + db_.url,
                                           "BRIDGE_STATE_PASSWORD_FILE=" + db_.passwordFile});
    const auto own = settings();
    environment.insert(environment.end(), own.begin(), own.end());
    environment.insert(environment.end(), extra.begin(), extra.end());
    auto started = tarnwickProcess::start(environment, {.startLimit = 30s, .metrics = true});
    EXPECT_TRUE(started) << started.error();
    if (!started) return std::nullopt;
    return std::move(*started);
  }

  // The monitor's one ticket, open, with no note.
  static std::map<std::string, monitorTickets> oneOpen(const std::string& name) {
    return {{"[kuma] " + name, {{1}, {0}}}};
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

// What takes the database from the instances for 5 s: the server stopped, or their connections
// ended over and over (a failover, a proxy in front of it restarting); an error when it could not
// be done.
using databaseTrouble = std::string (*)(const testMariadb&);

std::string serverStopped(const testMariadb& db) {
  if (std::system((db.ctl + " stop").c_str()) != 0) return "the server did not stop";
  std::this_thread::sleep_for(5s);
  if (std::system((db.ctl + " start").c_str()) != 0) return "the server did not start";
  return "";
}

std::string connectionsReset(const testMariadb& db) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  std::size_t ended = 0;
  while (std::chrono::steady_clock::now() < until) {
    auto reset = resetConnections(db);
    if (!reset) return reset.error();
    ended += *reset;
    std::this_thread::sleep_for(100ms);
  }
  return ended == 0 ? "no connection of the instances to end" : "";
}

struct troubleCase {
  const char* name;
  databaseTrouble cause;
  bool stopsTheServer;  // needs TARNWICK_TEST_MARIADB_CTL
};

class troubledDatabase : public instances, public testing::WithParamInterface<troubleCase> {};

// A step whose write fails while the database is away lets its record go: its lease is not
// renewed any more, so once it runs out the work is taken up again, by this instance or the
// other, and every down answered 202 gets its ticket. Connections ended over and over fail
// whichever statement comes first on each after its end, a step's write or a lease poll: either
// way nothing may be lost.
TEST_P(troubledDatabase, workLetGoAfterAFailedWriteIsTakenUpWithinALease) {
  if (GetParam().stopsTheServer && db_.ctl.empty()) {
    GTEST_SKIP() << "no TARNWICK_TEST_MARIADB_CTL to stop the server with";
  }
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
  ASSERT_EQ(GetParam().cause(db_), "");

  std::map<std::string, monitorTickets> want;
  for (const std::string& name : names) want["[kuma] " + name] = {{1}, {0}};
  // One lease (30 s) for the let-go records to come due, and the write's settle after it.
  EXPECT_TRUE(eventually([&] { return ticketsIn(glpi_) == want; }, 90s, 500ms));
  EXPECT_EQ(ticketsIn(glpi_), want);
}

INSTANTIATE_TEST_SUITE_P(
    instances, troubledDatabase,
    testing::Values(troubleCase{"serverStoppedFor5s", serverStopped, true},
                    troubleCase{"connectionsResetFor5s", connectionsReset, false}),
    [](const testing::TestParamInfo<troubleCase>& info) { return std::string(info.param.name); });

// Kuma's heartbeat times of one outage and what follows it, in order.
constexpr std::string_view wentDown = "2026-05-02 07:15:30.250";
constexpr std::string_view cameUp = "2026-05-02 07:16:30.250";
constexpr std::string_view wentDownAgain = "2026-05-02 07:17:30.250";

// A down that reaches one instance late, after the up that ended its outage was worked by the
// other, is older than what the record holds: it changes nothing, so the solved ticket stays the
// outage's one and no second ticket is made for an outage that is over.
TEST_F(instances, aDownOlderThanTheUpWorkedChangesNothing) {
  const std::string name = "late";
  ASSERT_TRUE(frozen(*a_));
  // Sent to a stopped instance: the kernel keeps the bytes until it runs again.
  auto toA = connection::open(a_->port());
  ASSERT_TRUE(toA) << toA.error();
  ASSERT_TRUE(toA->send(postWebhook(webhookAt(name, tarnwick::testsupport::down, wentDown))));
  ASSERT_TRUE(stored(*b_, name, tarnwick::testsupport::down, wentDown));
  ASSERT_TRUE(eventually([&] { return glpi_.tickets().size() == 1; }, settleLimit, 100ms));
  ASSERT_TRUE(stored(*b_, name, tarnwick::testsupport::up, cameUp));
  const auto want = allSolved({name});
  ASSERT_TRUE(eventually([&] { return ticketsIn(glpi_) == want; }, settleLimit, 100ms));

  ASSERT_TRUE(thawed(*a_));
  const auto late = toA->readReply(bodyRule::byHeaders, 30s);
  ASSERT_TRUE(late) << late.error();
  EXPECT_EQ(late->status, 202);
  const bool told = eventually(
      [&] {
        return metric(*a_, "tarnwick_events_out_of_order_total") == 1 || glpi_.tickets().size() > 1;
      },
      settleLimit, 200ms);
  EXPECT_TRUE(told) << "neither counted out of order nor worked";
  EXPECT_EQ(ticketsIn(glpi_), want);
}

// GLPI carries out a write it holds (H) only after the lease of the instance that sent it has
// run out: an instance stopped mid-write (SIGSTOP stands in for a host that hangs) may still have
// it land. Its writes are settled 15 s after the lease's end, so that one held for longer than a
// lease (30 s) but shorter than a lease and its settle lands before another instance looks.
class heldWrites : public instances {
 protected:
  std::vector<std::string> settings() const override {
    return {"BRIDGE_WRITE_SETTLE=15s", "BRIDGE_REOPEN_WITHIN=10m"};
  }

  // The next of GLPI's requests whose method and target contain `write` is held for `hold`, then
  // carried out, whether its client still waits or not.
  void holdNext(std::string write, std::chrono::milliseconds hold) {
    glpi_.script({.delay = hold, .onlyFor = std::move(write)});
  }
  bool heldWriteCame() const {
    return eventually([&] { return glpi_.heldRequests() == 1; }, settleLimit, 50ms);
  }
  bool heldWriteMade() const {
    return eventually([&] { return glpi_.heldRequests() == 0; }, settleLimit, 100ms);
  }

  static constexpr auto longerThanALease = 38s;
};

// The create goes out, and its instance stops before GLPI makes the ticket. The other takes the
// record up once the lease has run out, and must not search before the held create has landed:
// else it finds nothing and makes the outage a second ticket.
TEST_F(heldWrites, aCreateHeldPastTheLeaseIsFoundByTheInstanceThatTakesOver) {
  const std::string name = "held-create";
  ASSERT_TRUE(frozen(*b_));
  holdNext("POST /apirest.php/Ticket", longerThanALease);
  ASSERT_TRUE(stored(*a_, name, tarnwick::testsupport::down, wentDown));
  ASSERT_TRUE(heldWriteCame());
  ASSERT_TRUE(frozen(*a_));
  ASSERT_TRUE(thawed(*b_));

  ASSERT_TRUE(eventually([&] { return downsWorked(*b_) >= 1; }, settleLimit, 200ms));
  ASSERT_TRUE(heldWriteMade());
  EXPECT_EQ(ticketsIn(glpi_), oneOpen(name));

  ASSERT_TRUE(thawed(*a_));
  ASSERT_TRUE(stored(*a_, name, tarnwick::testsupport::up, cameUp));
  const auto want = allSolved({name});
  eventually([&] { return ticketsIn(glpi_) == want; }, settleLimit, 100ms);
  EXPECT_EQ(ticketsIn(glpi_), want);
}

// The solve goes out, and its instance stops before GLPI makes it. The other takes the recovery
// up once the lease has run out; should it solve again at once, the next down reopens the ticket
// and the held solve then lands on the reopened ticket: the monitor is down with no open ticket.
TEST_F(heldWrites, aSolveHeldPastTheLeaseDoesNotLandOnTheNextOutage) {
  const std::string name = "held-solve";
  ASSERT_TRUE(frozen(*b_));
  ASSERT_TRUE(stored(*a_, name, tarnwick::testsupport::down, wentDown));
  ASSERT_TRUE(eventually([&] { return downsWorked(*a_) >= 1; }, settleLimit, 100ms));
  holdNext("PUT /apirest.php/Ticket/", longerThanALease);
  ASSERT_TRUE(stored(*a_, name, tarnwick::testsupport::up, cameUp));
  ASSERT_TRUE(heldWriteCame());
  ASSERT_TRUE(frozen(*a_));
  ASSERT_TRUE(thawed(*b_));

  ASSERT_TRUE(eventually([&] { return recoveriesEnded(*b_) >= 1; }, settleLimit, 200ms));
  ASSERT_TRUE(stored(*b_, name, tarnwick::testsupport::down, wentDownAgain));
  ASSERT_TRUE(eventually([&] { return downsWorked(*b_) >= 1; }, settleLimit, 200ms));
  ASSERT_TRUE(heldWriteMade());
  ASSERT_TRUE(thawed(*a_));
  EXPECT_TRUE(inLine(glpi_, name, tarnwick::testsupport::down));
}

// An instance whose clock runs ahead of the other's must not take a record the other still
// holds: by its own clock that lease has run out and the write sent under it has settled, so it
// searches while the other's create is still in GLPI's hands and makes a second ticket. The
// create is held for less than GLPI's request limit (20 s), so its own instance gets the answer.
TEST_F(heldWrites, anInstanceWhoseClockIsAheadTakesNoRecordTheOtherStillHolds) {
  if (!std::filesystem::exists(fakeTime)) {
    GTEST_SKIP() << fakeTime << " is missing: scripts/mariadb-rig installs libfaketime";
  }
  const std::string name = "clock-ahead";
  b_.reset();
  b_ = start(clockAhead);
  ASSERT_TRUE(b_);
  const auto lead = clockLead(*b_);
  ASSERT_TRUE(lead && *lead >= 30s) << "libfaketime did not set the instance's clock ahead";
  ASSERT_TRUE(frozen(*b_));
  holdNext("POST /apirest.php/Ticket", 15s);
  ASSERT_TRUE(stored(*a_, name, tarnwick::testsupport::down, wentDown));
  ASSERT_TRUE(heldWriteCame());
  ASSERT_TRUE(thawed(*b_));

  ASSERT_TRUE(heldWriteMade());
  ASSERT_TRUE(eventually([&] { return downsWorked(*a_) >= 1; }, settleLimit, 100ms));
  // A few of the ahead instance's lease polls (every 0.5 s), for it to take what it should not.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(ticketsIn(glpi_), oneOpen(name));
}

}  // namespace
