// The front's limits as they are shipped, against the real binary: clients that stall are cut
// off at the documented times; a crowd of slow clients from one address, twice the connection
// cap, does not keep /healthz and /webhook from answering another client; the stop line tells
// the closes that the lines held back to one a minute did not; and a stop while a GLPI call
// hangs ends within its bound.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/clientbudget.hpp"
#include "lib/httpserver.hpp"
#include "tests/standin/glpistandin.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/glpiaccess.hpp"
#include "tests/support/kuma.hpp"
#include "tests/support/logline.hpp"
#include "tests/support/openfiles.hpp"
#include "tests/support/prober.hpp"
#include "tests/support/rawhttp.hpp"
#include "tests/support/requests.hpp"
#include "tests/support/tarnwickprocess.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tarnwick::testsupport;
using steady = std::chrono::steady_clock;

// tarnwick with its open-file limit, soft and hard, set to `openFiles` from its start.
struct limitedService {
  tarnwickProcess bridge;

  explicit limitedService(rlim_t openFiles) : bridge(started(openFiles)) {}

  std::uint16_t port() const { return bridge.port(); }

  std::size_t descriptors() const {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", bridge.pid())),
                      std::filesystem::directory_iterator()));
  }

 private:
  static tarnwickProcess started(rlim_t openFiles) {
    auto bridge = tarnwickProcess::start({}, {.openFiles = openFiles});
    if (!bridge) throw std::runtime_error("tarnwick did not come up: " + bridge.error());
    return std::move(*bridge);
  }
};

// A client that stalls at some point, and when and how the service ended it.
struct stall {
  std::string name;
  std::string first;  // a whole request answered before the stall; empty: none
  std::string stalled;
  std::optional<int> status;  // the answer to the stall; nothing: closed without one
  std::chrono::seconds limit;
};

TEST(frontLimits, cutsOffClientsThatStallAtTheDocumentedTimes) {
  const auto raised = raiseOpenFileLimit(4096);
  ASSERT_TRUE(raised) << raised.error();
  const limitedService service(4096);
  const std::string bodyHead =
      "POST /webhook HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n";
  const stall stalls[] = {
      {"nothing sent", "", "", std::nullopt, 30s},
      {"half a head", "", "GET /healthz HTTP/1.1\r\nHost: 127.", 408, 30s},
      {"half a body", "", bodyHead + std::string(50, '{'), 408, 60s},
      {"idle after a request", get("/healthz"), "", std::nullopt, 120s},
  };
  struct seen {
    std::optional<int> status;
    bool closed = false;
    std::chrono::milliseconds after{0};
  };
  std::vector<seen> outcomes(std::size(stalls));
  {
    std::vector<std::jthread> clients;
    for (std::size_t i = 0; i < std::size(stalls); ++i) {
      clients.emplace_back([&, i] {
        const stall& s = stalls[i];
        auto conn = connection::open(service.port());
        if (!conn) return;
        if (!s.first.empty()) {
          if (!conn->send(s.first) || !conn->readReply()) return;
        }
        const auto start = steady::now();
        if (!s.stalled.empty() && !conn->send(s.stalled)) return;
        const auto patience = s.limit + 15s;
        if (s.status) {
          const auto got =
              conn->readReply(tarnwick::testsupport::bodyRule::byHeaders,
                              std::chrono::duration_cast<std::chrono::milliseconds>(patience));
          if (got) outcomes[i].status = got->status;
        }
        outcomes[i].closed =
            conn->peerClosed(std::chrono::duration_cast<std::chrono::milliseconds>(patience));
        outcomes[i].after =
            std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - start);
      });
    }
  }
  for (std::size_t i = 0; i < std::size(stalls); ++i) {
    const stall& s = stalls[i];
    SCOPED_TRACE(s.name);
    EXPECT_EQ(outcomes[i].status, s.status);
    EXPECT_TRUE(outcomes[i].closed);
    // Not cut off early; late by the watch's round at most, with room for a busy machine.
    EXPECT_GE(outcomes[i].after, s.limit - 1s);
    EXPECT_LE(outcomes[i].after, s.limit + 10s);
  }
}

// The messages of the lines that begin with `start`.
std::vector<std::string> linesStartingWith(const std::vector<std::string>& lines,
                                           std::string_view start) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    const auto message = logMessage(line);
    if (message && message->starts_with(start)) out.push_back(*message);
  }
  return out;
}

// The connections one client address may hold of a cap.
std::size_t shareOf(std::size_t cap) {
  return tarnwick::http::clientBudgets(cap, 0).connectionShare();
}

// One more byte of a request head would come some day.
constexpr std::string_view slowHead = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: a";

TEST(frontLimits, keepsAnsweringWhileACrowdOfSlowClientsFromOneAddressOpensTwiceTheCap) {
  constexpr rlim_t openFiles = 256;
  const auto raised = raiseOpenFileLimit(4096);
  ASSERT_TRUE(raised) << raised.error();
  limitedService service(openFiles);
  const std::size_t cap = tarnwick::http::connectionCap(openFiles, tarnwick::http::usableCpus());
  const std::size_t share = shareOf(cap);
  // Twice the cap, each stuck in its head: without the limits they would take every descriptor.
  // From one address they meet its share first: each one past it has the longest waiting of
  // them closed.
  std::vector<connection> crowd;
  for (std::size_t i = 0; i < 2 * cap; ++i) {
    auto conn = connection::open(service.port());
    ASSERT_TRUE(conn) << i << ": " << conn.error();
    ASSERT_TRUE(conn->send(slowHead));
    crowd.push_back(std::move(*conn));
  }
  const std::vector<probe> probes = {
      {"healthz", get("/healthz"), 200},
      {"webhook", postWebhook(testNotification()), 202},
  };
  prober watching(service.port(), probes, 5s, "127.0.0.2");
  std::this_thread::sleep_for(5s);
  const prober::outcome seen = watching.finish();
  EXPECT_GT(seen.rounds, 0u);
  EXPECT_EQ(seen.failed, 0u) << testing::PrintToString(seen.firstFailures);
  EXPECT_LT(service.descriptors(), openFiles);
  // A share of the crowd is left, the rest were closed for them. Which ones stay follows when
  // each head's first byte was read, which on a busy machine need not be the order they opened.
  const auto stillOpen = [&] {
    return std::ranges::count_if(crowd, [](connection& c) { return !c.peerClosed(0s); });
  };
  // On a busy machine a close for room is now and then not made (a few of the crowd then stay
  // until their head's time limit, 30 s after they opened): allowed here, up to a few.
  const auto share_ = static_cast<std::ptrdiff_t>(share);
  eventually([&] { return stillOpen() <= share_; }, 10s);
  const auto left = stillOpen();
  EXPECT_GE(left, share_) << "more of the crowd closed than its share asks";
  EXPECT_LE(left, share_ + 8) << "the crowd kept far more than its share";
  EXPECT_FALSE(crowd.back().peerClosed(0s)) << "the newest of the crowd was closed";

  // One line for all the closes: at most one a minute. The cap was never reached.
  const std::string shareLine =
      fmt::format("http: a client at its share of {} connections; ", share);
  std::vector<std::string> lines;
  eventually(
      [&] {
        lines = service.bridge.lines();
        return !linesStartingWith(lines, shareLine).empty();
      },
      30s);
  EXPECT_EQ(linesStartingWith(lines, shareLine).size(), 1u) << testing::PrintToString(lines);
  EXPECT_THAT(linesStartingWith(lines, "http: at the limit of "), testing::IsEmpty());
}

// The closes a crowd caused within a minute of the stop, past the first one's line, are told on
// the stop line: those of a client past its share, and those at the cap.
TEST(frontLimits, theStopLineTellsTheClosesTheHeldBackLinesDidNot) {
  const unsigned cpus = tarnwick::http::usableCpus();
  const rlim_t openFiles = tarnwick::http::reservedDescriptors(cpus) + 150;
  const std::size_t cap = tarnwick::http::connectionCap(openFiles, cpus);
  const std::size_t share = shareOf(cap);
  constexpr std::size_t past = 20;
  struct Case {
    std::string name;
    std::vector<std::string> sources;  // the crowd's, in turn
    std::size_t first;                 // connections opened first; then, a while later, `past`
    std::string told;
    std::string line;  // the one line logged, for the first close
  };
  const Case cases[] = {
      {"a client past its share",
       {"127.0.0.1"},
       share,
       "connections of a client past its share closed",
       fmt::format("http: a client at its share of {} connections; 1 of its connections closed "
                   "for room since the last such line",
                   share)},
      {"clients past the cap",
       {"127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7"},
       cap,
       "connections closed for room",
       fmt::format("http: at the limit of {} open connections; 1 closed for room since the last "
                   "such line",
                   cap)},
  };
  // Past the cap, no address of the crowd is past its share.
  ASSERT_LE((cap + past + 4) / 5, share);
  const auto raised = raiseOpenFileLimit(4096);
  ASSERT_TRUE(raised) << raised.error();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bridge = tarnwickProcess::start({}, {.openFiles = openFiles});
    ASSERT_TRUE(bridge) << bridge.error();
    std::vector<connection> crowd;
    const auto open = [&](std::size_t count) {
      for (std::size_t i = 0; i < count; ++i) {
        auto conn =
            connection::openFrom(bridge->port(), c.sources[crowd.size() % c.sources.size()]);
        ASSERT_TRUE(conn) << conn.error();
        ASSERT_TRUE(conn->send(slowHead));
        crowd.push_back(std::move(*conn));
      }
    };
    open(c.first);
    // Past the second in which a connection heard from is never the one closed.
    std::this_thread::sleep_for(1500ms);
    open(past);
    if (HasFatalFailure()) return;
    // Older ones make room for the newcomers, each newcomer for one.
    std::vector<std::size_t> closed;
    eventually(
        [&] {
          closed.clear();
          for (std::size_t i = 0; i < crowd.size(); ++i) {
            if (crowd[i].peerClosed(0ms)) closed.push_back(i);
          }
          return closed.size() >= past;
        },
        30s);
    EXPECT_EQ(closed.size(), past) << "closed: " << testing::PrintToString(closed);
    EXPECT_THAT(closed, testing::Each(testing::Lt(c.first)));
    ASSERT_EQ(::kill(bridge->pid(), SIGTERM), 0);
    EXPECT_EQ(bridge->wait(15s), 0);
    const auto messages = messagesOf(bridge->stop());
    EXPECT_THAT(messages, testing::Contains(c.line));
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), fmt::format("tarnwick stopped on SIGTERM, since the last such "
                                           "lines: {} {}",
                                           past - 1, c.told));
  }
}

// A GLPI call that never ends, a down waiting on it and a crowd of slow clients when the stop
// comes: the process still ends within the stop's 10 s bound.
TEST(frontLimits, aStopWhileAGlpiCallHangsEndsWithinItsBound) {
  const auto raised = raiseOpenFileLimit(4096);
  ASSERT_TRUE(raised) << raised.error();
  tarnwick::standin::glpiStandin glpi(standinOptions());
  glpi.script({.hang = true});
  auto bridge = tarnwickProcess::start(glpiEnvironment(glpi.baseURL()));
  ASSERT_TRUE(bridge) << bridge.error();
  auto waiting = connection::openFrom(bridge->port(), "127.0.0.2");
  ASSERT_TRUE(waiting) << waiting.error();
  ASSERT_TRUE(waiting->send(postWebhook(webhook("db", down))));
  ASSERT_TRUE(eventually([&] { return !glpi.requests().empty(); })) << "GLPI was never asked";
  std::vector<connection> crowd;
  for (int i = 0; i < 500; ++i) {
    auto conn = connection::open(bridge->port());
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE(conn->send(slowHead));
    crowd.push_back(std::move(*conn));
  }

  const auto signalled = steady::now();
  ASSERT_EQ(::kill(bridge->pid(), SIGTERM), 0);
  const auto answered = waiting->readReply(tarnwick::testsupport::bodyRule::byHeaders, 20s);
  EXPECT_EQ(bridge->wait(20s), 0);
  // Its bound is 10 s; the rest is room for a busy machine to end the process.
  EXPECT_LE(steady::now() - signalled, 14s);
  // The down is told to come again, and nobody is left connected.
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(answered->status, 503);
  EXPECT_EQ(answered->body, "shutting down\n");
  for (connection& conn : crowd) EXPECT_TRUE(conn.peerClosed(0s));
  EXPECT_EQ(messagesOf(bridge->stop()).back(),
            "tarnwick stopped on SIGTERM, 1 webhooks answered 503");
}

}  // namespace
