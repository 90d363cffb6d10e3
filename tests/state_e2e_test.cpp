// tarnwick with a state file (BRIDGE_STATE), against the GLPI stand-in: events answered once
// they are on disk, the GLPI work done behind, and nothing lost when tarnwick is stopped,
// killed or GLPI is away.

#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/standin/glpistandin.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/exposition.hpp"
#include "tests/support/glpiaccess.hpp"
#include "tests/support/glpiroutes.hpp"
#include "tests/support/kuma.hpp"
#include "tests/support/logline.hpp"
#include "tests/support/process.hpp"
#include "tests/support/requests.hpp"
#include "tests/support/runtoend.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/tarnwickprocess.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using namespace testsupport;
using standin::glpiStandin;

// Each monitor's tickets as "status" strings in id order, e.g. {"db": {5, 1}}.
std::map<std::string, std::vector<std::int64_t>> ticketsByMonitor(const glpiStandin& glpi) {
  std::map<std::string, std::vector<std::int64_t>> out;
  for (const auto& t : glpi.tickets()) out[t.name.substr(7)].push_back(t.status);
  return out;
}

bool hasLine(const std::vector<std::string>& messages, std::string_view start) {
  return std::ranges::any_of(messages, [&](const std::string& m) { return m.starts_with(start); });
}

class withState : public ::testing::Test {
 protected:
  scratchFolder folder;
  std::string state = folder.file("state.db");
  glpiStandin glpi{standinOptions()};

  std::vector<std::string> environment(std::vector<std::string> more = {}) const {
    auto env = glpiEnvironment(glpi.baseURL());
    env.push_back("BRIDGE_STATE=" + state);
    // A write whose answer was lost is looked for again a second later, not half a minute.
    env.push_back("BRIDGE_WRITE_SETTLE=1s");
    env.insert(env.end(), more.begin(), more.end());
    return env;
  }

  tarnwickProcess start(std::vector<std::string> more = {}, bool metrics = false) {
    auto started = tarnwickProcess::start(environment(std::move(more)), {.metrics = metrics});
    if (!started) throw std::runtime_error("tarnwick did not start: " + started.error());
    return std::move(*started);
  }

  // The whole answer to one webhook.
  static void expectStored(tarnwickProcess& bridge, std::string_view monitor, std::int64_t status) {
    const auto got = bridge.send(postWebhook(webhook(monitor, status)));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->status, 202);
    EXPECT_EQ(got->body, "");
  }
};

TEST_F(withState, answersOnceStoredAndDoesTheGlpiWorkBehind) {
  auto bridge = start();
  expectStored(bridge, "db", down);
  EXPECT_TRUE(
      eventually([&] { return ticketsByMonitor(glpi)["db"] == std::vector<std::int64_t>{1}; }));
  expectStored(bridge, "db", up);
  EXPECT_TRUE(
      eventually([&] { return ticketsByMonitor(glpi)["db"] == std::vector<std::int64_t>{5}; }));
  EXPECT_EQ(glpi.followupsOf(1).size(), 1u);
  // Pending and maintenance beats change nothing and need no storing.
  EXPECT_EQ(bridge.send(postWebhook(webhook("db", 2)))->status, 200);
  const auto messages = messagesOf(bridge.stop());
  EXPECT_EQ(messages, std::vector<std::string>{"incident ticket 1 for db"});
}

// GLPI away while the downs come: every one answered 202 all the same, the work kept through a
// stop or a kill, and done by the next tarnwick once GLPI is back. No duplicate either way.
TEST_F(withState, keepsTheWorkAcrossARestartWhileGlpiIsAway) {
  const std::vector<std::string> names = monitorNames(10);
  for (const int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal == SIGTERM ? "stopped" : "killed");
    const std::size_t before = glpi.tickets().size();
    const std::string prefix = signal == SIGTERM ? "t-" : "k-";
    glpi.setDatabaseDown(true);
    {
      auto bridge = start({}, true);
      for (const std::string& name : names) expectStored(bridge, prefix + name, down);
      EXPECT_TRUE(eventually([&] {
        return seriesValue(roundTrip(bridge.metricsPort(), get("/metrics"))->body,
                           "tarnwick_backlog") == 10;
      }));
      ASSERT_EQ(::kill(bridge.pid(), signal), 0);
      if (signal == SIGTERM) {
        EXPECT_EQ(bridge.wait(15s), 0);
        const auto messages = messagesOf(bridge.stop());
        EXPECT_EQ(messages.back(), fmt::format("tarnwick stopped on SIGTERM, work left for 10 "
                                               "monitors kept in {}",
                                               state));
      }
    }
    glpi.setDatabaseDown(false);
    auto again = start();
    EXPECT_TRUE(eventually([&] { return glpi.tickets().size() == before + names.size(); }, 20s));
    std::this_thread::sleep_for(200ms);
    for (const std::string& name : names) {
      EXPECT_EQ(ticketsByMonitor(glpi)[prefix + name], std::vector<std::int64_t>{1}) << name;
    }
    const auto messages = messagesOf(again.stop());
    EXPECT_EQ(messages.front(), fmt::format("taking up work left for 10 monitors in {}", state));
  }
}

// The state file removed or replaced under a running tarnwick: the event that finds it gone is
// refused, the file is made anew with every record, and nothing answered 202 is lost.
TEST_F(withState, makesAGoneStateFileAnewWithEveryRecord) {
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "removed");
    const std::string prefix = replaced ? "r-" : "d-";
    const std::size_t before = glpi.tickets().size();
    // Every worker held in GLPI's first answer, so that nothing but the events writes meanwhile.
    glpi.script({.hang = true}, 4);
    {
      auto bridge = start({"BRIDGE_GLPI_SESSIONS=4"});
      const std::vector<std::string> first = monitorNames(5);
      for (const std::string& name : first) expectStored(bridge, prefix + name, down);
      std::filesystem::remove(state + "-wal");
      std::filesystem::remove(state);
      if (replaced) folder.write("state.db", "");
      const auto refused = bridge.send(postWebhook(webhook(prefix + "after", down)));
      ASSERT_TRUE(refused) << refused.error();
      EXPECT_EQ(refused->status, 503);
      EXPECT_EQ(refused->body, "state file gone\n");
      expectStored(bridge, prefix + "after", down);
      for (const std::string& name : monitorNames(5, 5)) expectStored(bridge, prefix + name, down);
      EXPECT_TRUE(eventually([&] {
        return hasLine(messagesOf(bridge.lines()), "state file made anew: every record written");
      }));
      const auto messages = messagesOf(bridge.stop());
      EXPECT_TRUE(hasLine(messages, fmt::format("state {}: the file was {} while tarnwick ran; "
                                                "made anew",
                                                state, replaced ? "replaced" : "removed")))
          << testing::PrintToString(messages);
    }
    auto again = start();
    EXPECT_TRUE(eventually([&] { return glpi.tickets().size() == before + 11; }, 20s));
    for (std::string name : monitorNames(10)) {
      EXPECT_EQ(ticketsByMonitor(glpi)[prefix + name], std::vector<std::int64_t>{1}) << name;
    }
    EXPECT_EQ(ticketsByMonitor(glpi)[prefix + "after"], std::vector<std::int64_t>{1})
        << "refused once, then taken";
  }
}

// The ticket is the record's, not only the title's: a title a person changed does not lose it.
TEST_F(withState, remembersTicketsAcrossARestartWhateverTheirTitle) {
  {
    auto bridge = start();
    expectStored(bridge, "db", down);
    ASSERT_TRUE(eventually([&] { return glpi.tickets().size() == 1; }));
    // A stop, so that the ticket GLPI made is in the file too, not only in GLPI.
    ASSERT_EQ(::kill(bridge.pid(), SIGTERM), 0);
    ASSERT_EQ(bridge.wait(15s), 0);
  }
  ASSERT_TRUE(glpi.renameTicket(1, "Database cluster down (ops looking)"));
  auto bridge = start();
  expectStored(bridge, "db", up);
  EXPECT_TRUE(eventually([&] { return glpi.tickets().front().status == 5; }));
  EXPECT_EQ(glpi.followupsOf(1).size(), 1u);
  EXPECT_EQ(glpi.tickets().size(), 1u);
}

// GLPI adds the note and the answer is lost on the way: the next attempt finds the note in GLPI
// and does not send a second one.
TEST_F(withState, sendsTheRecoveryNoteOnceWhenGlpiLosesItsAnswer) {
  auto bridge = start();
  expectStored(bridge, "db", down);
  ASSERT_TRUE(eventually([&] { return glpi.tickets().size() == 1; }));
  // The up's check of the ticket passes; GLPI keeps the note and drops the connection.
  glpi.script({.delay = 0ms});
  glpi.script({.drop = true, .handled = true});
  expectStored(bridge, "db", up);
  EXPECT_TRUE(eventually([&] { return glpi.tickets().front().status == 5; }, 10s));
  EXPECT_EQ(glpi.followupsOf(1).size(), 1u);
  const auto routes = routesIn(glpi);
  EXPECT_EQ(std::ranges::count(routes, "POST /Ticket/1/ITILFollowup"), 1);
  EXPECT_EQ(std::ranges::count(routes, "GET /Ticket/1/ITILFollowup"), 1);
  // GLPI holds the solve a moment before the step's end is logged.
  EXPECT_TRUE(eventually([&] {
    return hasLine(messagesOf(bridge.lines()), "retry of recovery of ticket 1 for db done");
  })) << testing::PrintToString(messagesOf(bridge.lines()));
  EXPECT_TRUE(hasLine(messagesOf(bridge.stop()), "followup failed: POST "));
}

// A stop while GLPI does not answer ends within its bound, and the work waits in the file.
TEST_F(withState, stopsInTimeWhileGlpiHangsAndTakesTheWorkUpAfter) {
  auto bridge = start();
  glpi.script({.hang = true});
  expectStored(bridge, "db", down);
  ASSERT_TRUE(eventually([&] { return !glpi.requests().empty(); }));
  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(bridge.pid(), SIGTERM), 0);
  EXPECT_EQ(bridge.wait(15s), 0);
  // Its bound is 10 s; the rest is room for a busy machine to end the process.
  EXPECT_LE(std::chrono::steady_clock::now() - signalled, 14s);
  EXPECT_EQ(messagesOf(bridge.stop()).back(),
            fmt::format("tarnwick stopped on SIGTERM, work left for 1 monitor kept in {}", state));
  auto again = start();
  EXPECT_TRUE(eventually([&] { return glpi.tickets().size() == 1; }, 10s));
}

TEST_F(withState, startsOnlyWithAStateFileItCanHold) {
  auto holder = start();
  const struct {
    std::string path;
    std::string line;
  } cases[] = {
      {state, "state " + state + ": opening: in use by another tarnwick (database is locked)"},
      {folder.file("missing/state.db"),
       "state " + folder.file("missing/state.db") + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto env = glpiEnvironment(glpi.baseURL());
    env.push_back("BRIDGE_STATE=" + c.path);
    env.push_back("BRIDGE_LISTEN=127.0.0.1:0");
    auto child = process::spawn(TARNWICK_BINARY, env);
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(messagesOf(child->readRemainingLines(10s)), std::vector<std::string>{c.line});
    EXPECT_EQ(child->wait(5s), 1);
  }
}

// A setting that cannot name a store, or a password file that cannot be read, ends tarnwick and
// `tarnwick check` at once, in one line, and nothing of a password typed in the URL is shown.
TEST(stateSettings, endTarnwickInOneLineShowingNoPassword) {
  scratchFolder folder;
  std::filesystem::create_directory(folder.file("password"));
  const struct {
    std::vector<std::string> arguments;
    std::vector<std::string> settings;
    std::string line;
  } cases[] = {
      {{},
       {"BRIDGE_STATE=mysql://tarnwick:secret@db.example.org/tarnwick"},
       "BRIDGE_STATE: unknown scheme \"mysql\" (use mariadb://USER@HOST/DATABASE, or a file "
       "path)"},
      {{"check"},
       {"BRIDGE_STATE=MariaDB:/tarnwick:secret@db.example.org/tarnwick"},
       "BRIDGE_STATE: a mariadb URL begins with mariadb:// (mariadb://USER@HOST/DATABASE)"},
      {{},
       {"BRIDGE_STATE=MARIADB://tarnwick:secret@db.example.org/tarnwick"},
       "BRIDGE_STATE: a password does not belong in the URL: put it in a file and name that file "
       "in BRIDGE_STATE_PASSWORD_FILE"},
      {{},
       {"BRIDGE_STATE=mariadb://tarnwick@127.0.0.1:1/tarnwick",
        "BRIDGE_STATE_PASSWORD_FILE=" + folder.file("password")},
       "BRIDGE_STATE_PASSWORD_FILE " + folder.file("password") + ": is a directory, not a file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.front());
    auto environment = c.settings;
    environment.push_back("BRIDGE_LISTEN=127.0.0.1:0");
    const auto ran = runToEnd(TARNWICK_BINARY, c.arguments, environment, 30s);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->status, 1) << ran->err;
    // `tarnwick check` says its problems on standard output, the service in its log.
    const bool checking = !c.arguments.empty();
    EXPECT_EQ(messagesOf(ran->errLines()),
              checking ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    EXPECT_EQ(ran->out, checking ? "problem: " + c.line + "\n1 problem\n" : "");
    EXPECT_EQ(ran->err.find("secret"), std::string::npos);
    EXPECT_EQ(ran->out.find("secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace tarnwick
