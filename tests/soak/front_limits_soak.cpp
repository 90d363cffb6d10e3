// The front's limits as they are shipped, against the real binary: clients that stall are cut
// off at the documented times, and a crowd of slow clients larger than the connection cap does
// not keep /healthz and /webhook from answering.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/httpserver.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/kuma.hpp"
#include "tests/support/listening.hpp"
#include "tests/support/logline.hpp"
#include "tests/support/openfiles.hpp"
#include "tests/support/prober.hpp"
#include "tests/support/process.hpp"
#include "tests/support/rawhttp.hpp"
#include "tests/support/requests.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tarnwick::testsupport;
using steady = std::chrono::steady_clock;

// tarnwick with its open-file limit, soft and hard, set to `openFiles` from its start.
struct limitedService {
  std::uint16_t port = 0;
  std::optional<process> child;

  explicit limitedService(rlim_t openFiles) {
    port = tarnwick::testsupport::freeLoopbackPort();
    auto spawned = process::spawn("/usr/bin/prlimit",
                                  {fmt::format("--nofile={0}:{0}", openFiles), TARNWICK_BINARY},
                                  {fmt::format("BRIDGE_LISTEN=127.0.0.1:{}", port)});
    if (!spawned) throw std::runtime_error(spawned.error());
    child.emplace(std::move(*spawned));
    if (!eventually([&] { return tarnwick::testsupport::listensOn(child->pid(), port); }, 5s)) {
      throw std::runtime_error("tarnwick did not come up");
    }
  }

  std::size_t descriptors() const {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", child->pid())),
                      std::filesystem::directory_iterator()));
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
        auto conn = connection::open(service.port);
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

TEST(frontLimits, keepsAnsweringWhileACrowdOfSlowClientsHoldsMoreThanTheCap) {
  constexpr rlim_t openFiles = 256;
  const auto raised = raiseOpenFileLimit(4096);
  ASSERT_TRUE(raised) << raised.error();
  limitedService service(openFiles);
  const std::size_t cap = tarnwick::http::connectionCap(openFiles, tarnwick::http::usableCpus());
  // Twice the cap, each stuck in its head: without the cap they would take every descriptor.
  std::vector<connection> crowd;
  for (std::size_t i = 0; i < 2 * cap; ++i) {
    auto conn = connection::open(service.port);
    ASSERT_TRUE(conn) << i << ": " << conn.error();
    ASSERT_TRUE(conn->send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: a"));
    crowd.push_back(std::move(*conn));
  }
  const std::vector<probe> probes = {
      {"healthz", get("/healthz"), 200},
      {"webhook", postWebhook(testNotification()), 202},
  };
  prober watching(service.port, probes, 2s);
  std::this_thread::sleep_for(5s);
  const prober::outcome seen = watching.finish();
  EXPECT_GT(seen.rounds, 0u);
  EXPECT_EQ(seen.failed, 0u) << testing::PrintToString(seen.firstFailures);
  EXPECT_LT(service.descriptors(), openFiles);

  // One line for all the closes: at most one a minute.
  std::vector<std::string> lines = service.child->readRemainingLines(1s);
  std::size_t capLines = 0;
  for (const std::string& line : lines) {
    const auto message = logMessage(line);
    if (message &&
        message->starts_with(fmt::format("http: at the limit of {} open connections; ", cap)))
      ++capLines;
  }
  EXPECT_EQ(capLines, 1u) << testing::PrintToString(lines);
}

}  // namespace
