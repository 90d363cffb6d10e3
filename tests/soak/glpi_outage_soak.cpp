// GLPI going away in the middle of a storm of down events and coming back on the same address:
// every webhook is still answered, each failure is logged once, the health check never falters,
// and the first downs after the return work again although GLPI no longer knows the session.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cmd/tarnwick/settings.hpp"
#include "tests/standin/glpistandin.hpp"
#include "tests/support/crowd.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/glpiaccess.hpp"
#include "tests/support/glpiroutes.hpp"
#include "tests/support/kuma.hpp"
#include "tests/support/logline.hpp"
#include "tests/support/prober.hpp"
#include "tests/support/requests.hpp"
#include "tests/support/standinbridge.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tarnwick::testsupport;
using tarnwick::standin::glpiStandin;

constexpr std::size_t monitors = 400;
// GLPI is stopped once this many tickets exist, with most of the storm still queued.
constexpr std::size_t ticketsBeforeTheOutage = 100;
// Slow enough that the storm is still going when GLPI stops.
constexpr auto glpiLatency = 3ms;
// A GLPI that is gone refuses connections at once; the one request in flight when it stops may
// at worst run into the client's 20-second limit.
constexpr auto stormLimit = 45s;
constexpr rlim_t openFilesNeeded = monitors + 1024;
constexpr std::string_view titlePrefix = "[kuma] ";

// What the log says, sorted by kind.
struct logSummary {
  std::map<std::string, std::int64_t> tickets;  // monitor -> the ticket its line names
  std::size_t createFailures = 0;
  std::vector<std::string> others;  // neither kind, or a monitor logged twice
};

logSummary summarize(const std::vector<std::string>& lines) {
  static const std::regex incident(R"(incident ticket (\d+) for (m\d{4}))");
  static const std::regex createFailed(R"(ticket create failed: .+)");
  logSummary out;
  for (const std::string& line : lines) {
    const auto message = logMessage(line);
    std::smatch match;
    if (message && std::regex_match(*message, match, incident) &&
        out.tickets.emplace(match[2], std::stoll(match[1])).second) {
      continue;
    }
    if (message && std::regex_match(*message, createFailed)) {
      ++out.createFailures;
      continue;
    }
    out.others.push_back(line);
  }
  return out;
}

class glpiOutage : public standinBridge {
 protected:
  void SetUp() override {
    start({.openFiles = openFilesNeeded, .glpiLatency = glpiLatency, .on = cpus::one});
  }
};

TEST_F(glpiOutage, everyDownIsAnsweredAndTheFailedOnesWorkOnceGlpiIsBackOnItsPort) {
  const std::uint16_t glpiPort = glpi->port();
  prober health(bridge->port(), {{.name = "GET /healthz", .request = get("/healthz")}}, 1s);
  const std::vector<std::string> names = monitorNames(monitors);

  std::vector<answer> during;
  std::size_t made = 0;  // tickets GLPI held just before it stopped
  {
    std::jthread storming(
        [&] { during = storm(bridge->port(), webhooks(names, down), stormLimit); });
    ASSERT_TRUE(eventually([&] { return glpi->tickets().size() >= ticketsBeforeTheOutage; }, 30s))
        << "the storm never got going: " << glpi->tickets().size() << " tickets";
    made = glpi->tickets().size();
    glpi.reset();
  }
  std::vector<std::string> refused;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (during[i].status == 502) refused.push_back(names[i]);
  }
  const std::size_t handled = countOf(during, 200);
  EXPECT_EQ(handled + countOf(during, 502, "glpi error\n"), monitors) << tally(during);
  // Only the downs in flight when GLPI stopped, one on each of the workers' sessions, can have
  // their ticket and still get a 502.
  EXPECT_GE(handled + tarnwick::defaultGlpiSessions, made) << tally(during);
  ASSERT_FALSE(refused.empty()) << "GLPI stopped after the storm was over: " << tally(during);

  tarnwick::standin::options samePort = standinOptions();
  samePort.port = glpiPort;
  glpi = std::make_unique<glpiStandin>(samePort);
  const auto after = storm(bridge->port(), webhooks(refused, down), stormLimit);
  EXPECT_EQ(countOf(after, 200), refused.size()) << tally(after);
  // Each session in use is tried first and replaced once the new GLPI refuses it.
  const std::vector<std::string> routes = routesIn(*glpi);
  ASSERT_GE(routes.size(), 3u);
  EXPECT_EQ(routes.front(), "GET /search/Ticket");
  const auto opened = std::ranges::count(routes, std::string("GET /initSession"));
  EXPECT_GE(opened, 1) << "the old sessions were not replaced";
  EXPECT_LE(opened, 4) << "more sessions than the four workers tarnwick has by default";

  const prober::outcome checked = health.finish();
  EXPECT_GT(checked.rounds, 0u);
  EXPECT_EQ(checked.failed, 0u) << testing::PrintToString(checked.firstFailures);

  const logSummary log = summarize(bridge->stop());
  EXPECT_EQ(log.createFailures, refused.size());
  EXPECT_THAT(log.others, testing::IsEmpty());
  std::set<std::string> logged;
  for (const auto& [name, id] : log.tickets) logged.insert(name);
  EXPECT_EQ(logged, std::set<std::string>(names.begin(), names.end()));
  std::map<std::string, std::int64_t> reopened;  // monitor -> its ticket in the new GLPI
  for (const auto& t : glpi->tickets()) reopened.emplace(t.name.substr(titlePrefix.size()), t.id);
  std::map<std::string, std::int64_t> loggedAfter;
  for (const std::string& name : refused) {
    if (const auto found = log.tickets.find(name); found != log.tickets.end()) {
      loggedAfter.insert(*found);
    }
  }
  EXPECT_EQ(reopened, loggedAfter);
}

}  // namespace
