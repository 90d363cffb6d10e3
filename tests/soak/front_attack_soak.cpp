// Attacks on the front at an open-file limit of 1 024 and of 20 000: crowds from 127.0.0.1 (idle,
// slow heads, slow bodies, bodies announced and never sent, downs hidden behind HTTP/1.0 chunked
// bodies, on the webhook port or the metrics port; and, to fill the webhook port to its cap,
// from four more loopback addresses) while a client at 127.0.0.2 keeps asking /healthz and
// sending a real down, each on a fresh connection. That client is answered every time,
// tarnwick's memory stays within a bound that follows its descriptors, and no down hidden behind
// an HTTP/1.0 chunked body becomes a ticket.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tests/standin/glpistandin.hpp"
#include "tests/support/attackcrowd.hpp"
#include "tests/support/glpiaccess.hpp"
#include "tests/support/kuma.hpp"
#include "tests/support/logline.hpp"
#include "tests/support/openfiles.hpp"
#include "tests/support/prober.hpp"
#include "tests/support/requests.hpp"
#include "tests/support/tarnwickprocess.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tarnwick::testsupport;
using steady = std::chrono::steady_clock;

// The other client's answers are wanted within this; a busy machine may take a while.
constexpr auto patience = 5s;
constexpr auto probing = 6s;
const std::vector<std::string> oneAddress = {"127.0.0.1"};
const std::vector<std::string> fiveAddresses = {"127.0.0.1", "127.0.0.3", "127.0.0.4", "127.0.0.5",
                                                "127.0.0.6"};
const std::vector<std::string> threeAddresses = {"127.0.0.1", "127.0.0.3", "127.0.0.4"};

enum class listener { webhook, metrics };

struct crowdOn {
  listener on;
  std::string kind;  // as attack-crowd has them
  std::size_t count;
  std::vector<std::string> sources;
  std::chrono::milliseconds every = 5s;
};

// What shows that the attack took place as meant.
enum class sign {
  clientShare,    // tarnwick logged a client at its share of connections
  connectionCap,  // tarnwick logged the webhook port at its cap
  allHeldOpen,    // every attacking connection was still open at the end
  refused400,     // every answer the attackers got was 400
};

struct attack {
  std::string name;
  unsigned long openFiles;
  std::vector<crowdOn> crowds;
  sign shows;
};

void PrintTo(const attack& a, std::ostream* out) {
  *out << a.name;
}

std::vector<attack> attacksAt(unsigned long openFiles) {
  const std::string at = fmt::format("At{}", openFiles);
  // More than the connection cap from one address: 1 100 at 1 024, 21 000 at 20 000.
  const std::size_t pastTheCap = openFiles <= 1024 ? 1100 : openFiles * 21 / 20;
  return {
      {"idleFromOneAddress" + at,
       openFiles,
       {{listener::webhook, "idle", pastTheCap, oneAddress}},
       sign::clientShare},
      {"slowHeadsFromOneAddress" + at,
       openFiles,
       {{listener::webhook, "slow-head", pastTheCap, oneAddress}},
       sign::clientShare},
      {"idleOrSlowOnTheMetricsPort" + at,
       openFiles,
       {{listener::metrics, "idle", 500, oneAddress},
        {listener::metrics, "slow-head", 500, oneAddress}},
       sign::clientShare},
      {"fortyFiveOnTheMetricsPortWhileTheWebhookPortIsAtItsCap" + at,
       openFiles,
       {{listener::webhook, "slow-head", openFiles, fiveAddresses},
        {listener::metrics, "idle", 45, threeAddresses}},
       sign::connectionCap},
      {"slowBodiesFromOneAddress" + at,
       openFiles,
       {{listener::webhook, "slow-body", pastTheCap, oneAddress, 4s}},
       sign::clientShare},
      {"bodiesAnnouncedAndNeverSentWithoutAToken" + at,
       openFiles,
       {{listener::webhook, "declared-body", 64, oneAddress}},
       sign::allHeldOpen},
      {"aDownHiddenBehindAnHttp10ChunkedBody" + at,
       openFiles,
       {{listener::webhook, "smuggle", 64, oneAddress, 1s}},
       sign::refused400},
  };
}

std::vector<attack> everyAttack() {
  std::vector<attack> all = attacksAt(1024);
  for (attack& a : attacksAt(20000)) all.push_back(std::move(a));
  return all;
}

// tarnwick's resident memory in MiB; 0 when it cannot be read.
std::size_t residentMiB(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string name;
  while (status >> name) {
    std::size_t kib = 0;
    if (name == "VmRSS:" && status >> kib) return kib / 1024;
    status.ignore(1 << 10, '\n');
  }
  return 0;
}

// A bound that follows the descriptors: a few MiB to start with and 16 KiB for each connection
// tarnwick could hold; an attack that keeps memory past its connections passes it.
std::size_t memoryBoundMiB(unsigned long openFiles) {
  return 32 + openFiles * 16 / 1024;
}

bool logged(const std::vector<std::string>& lines, std::string_view start) {
  return std::ranges::any_of(lines, [&](const std::string& line) {
    const auto message = logMessage(line);
    return message && message->starts_with(start);
  });
}

class frontAttack : public testing::TestWithParam<attack> {};

TEST_P(frontAttack, anotherClientIsAnsweredAllAlong) {
  const attack& a = GetParam();
  // The crowds are helpers of their own; this process holds the other client's connections.
  const auto raised = raiseOpenFileLimit(4096);
  ASSERT_TRUE(raised) << raised.error();
  tarnwick::standin::glpiStandin glpi(standinOptions());
  auto bridge = tarnwickProcess::start(glpiEnvironment(glpi.baseURL()),
                                       {.metrics = true, .openFiles = a.openFiles});
  ASSERT_TRUE(bridge) << bridge.error();

  std::vector<attackCrowd> crowds;
  std::size_t attackers = 0;
  for (const crowdOn& c : a.crowds) {
    auto started = attackCrowd::start(
        {.port = c.on == listener::webhook ? bridge->port() : bridge->metricsPort(),
         .kind = c.kind,
         .count = c.count,
         .sources = c.sources,
         .every = c.every,
         .hiddenDown = webhook("smuggled-########", down)});
    ASSERT_TRUE(started) << started.error();
    crowds.push_back(std::move(*started));
    attackers += c.count;
  }
  prober other(bridge->port(),
               {{.name = "GET /healthz", .request = get("/healthz")},
                {.name = "a down", .request = postWebhook(webhook("probed", down))}},
               patience, "127.0.0.2");
  std::size_t during = 0;
  for (const auto until = steady::now() + probing; steady::now() < until;) {
    during = std::max(during, residentMiB(bridge->pid()));
    std::this_thread::sleep_for(200ms);
  }
  const prober::outcome seen = other.finish();
  crowdSeen attacked;
  for (attackCrowd& c : crowds) {
    const auto saw = c.finish();
    ASSERT_TRUE(saw) << saw.error();
    attacked.connectFailures += saw->connectFailures;
    attacked.openAtEnd += saw->openAtEnd;
    for (const auto& [status, n] : saw->answers) attacked.answers[status] += n;
  }
  std::this_thread::sleep_for(1s);
  const std::size_t after = residentMiB(bridge->pid());

  EXPECT_GT(seen.rounds, 0u);
  EXPECT_EQ(seen.failed, 0u) << "in " << seen.rounds
                             << " rounds: " << testing::PrintToString(seen.firstFailures);
  EXPECT_LE(during, memoryBoundMiB(a.openFiles));
  EXPECT_LE(after, memoryBoundMiB(a.openFiles));
  // Only the other client's downs made a ticket.
  std::vector<std::string> tickets;
  for (const auto& t : glpi.tickets()) tickets.push_back(t.name);
  EXPECT_THAT(tickets, testing::ElementsAre("[kuma] probed"));

  // The attack did what it is meant to.
  EXPECT_EQ(attacked.connectFailures, 0u);
  const std::vector<std::string> lines = bridge->lines();
  switch (a.shows) {
    case sign::clientShare:
      EXPECT_TRUE(logged(lines, "http: a client at its share of "))
          << testing::PrintToString(lines);
      break;
    case sign::connectionCap:
      EXPECT_TRUE(logged(lines, "http: at the limit of ")) << testing::PrintToString(lines);
      break;
    case sign::allHeldOpen:
      EXPECT_EQ(attacked.openAtEnd, attackers);
      break;
    case sign::refused400:
      EXPECT_GT(attacked.answers[400], 0u);
      EXPECT_EQ(attacked.answers.size(), 1u) << testing::PrintToString(attacked.answers);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(frontAttacks, frontAttack, testing::ValuesIn(everyAttack()),
                         [](const testing::TestParamInfo<attack>& info) {
                           return info.param.name;
                         });

}  // namespace
