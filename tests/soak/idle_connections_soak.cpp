// Ten thousand idle keep-alive connections held open while incidents come and go: every incident
// is handled and every recovery done, and each idle connection still answers at the end. The
// idle ones come from twenty loopback addresses, as many Kuma servers and probes would: one
// address alone may hold only its share of the front.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "tests/standin/glpistandin.hpp"
#include "tests/support/crowd.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/kuma.hpp"
#include "tests/support/logline.hpp"
#include "tests/support/requests.hpp"
#include "tests/support/standinbridge.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tarnwick::testsupport;
using tarnwick::standin::glpiStandin;

constexpr std::size_t idleConnections = 10000;
constexpr int idleClients = 20;
constexpr std::size_t monitors = 300;
// Both ends of every connection are in this process or its child; the rest is headroom.
constexpr rlim_t openFilesNeeded = idleConnections + monitors + 1024;
constexpr auto roundLimit = 60s;
constexpr std::int64_t solved = 5;

// A ticket as the recovery leaves it.
struct ticketState {
  std::int64_t status = 0;
  std::vector<std::string> followups;
  bool operator==(const ticketState&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ticketState& t) {
  return out << "{status " << t.status << ", " << testing::PrintToString(t.followups) << "}";
}

std::map<std::string, ticketState> ticketsIn(const glpiStandin& glpi) {
  std::map<std::int64_t, std::vector<std::string>> notes;
  for (const auto& f : glpi.followups()) notes[f.ticketId].push_back(f.content);
  std::map<std::string, ticketState> out;
  for (const auto& t : glpi.tickets()) out[t.name] = {t.status, notes[t.id]};
  return out;
}

class idleCrowd : public standinBridge {
 protected:
  void SetUp() override { start({.openFiles = openFilesNeeded}); }
};

TEST_F(idleCrowd, incidentsFlowPastTenThousandIdleConnectionsThatStillAnswer) {
  std::vector<std::string> clients;
  for (int i = 0; i < idleClients; ++i) clients.push_back(fmt::format("127.0.1.{}", i + 1));
  auto idle = openConnections(bridge->port(), idleConnections, clients);
  ASSERT_TRUE(idle) << idle.error();
  const std::vector<std::string> healthChecks(idleConnections, get("/healthz"));
  const auto first = exchangeAll(*idle, healthChecks, roundLimit);
  ASSERT_EQ(countOf(first, 200), idleConnections) << tally(first);

  const std::vector<std::string> names = monitorNames(monitors);
  const auto downs = storm(bridge->port(), webhooks(names, down), roundLimit);
  EXPECT_EQ(countOf(downs, 200), monitors) << tally(downs);
  const auto ups = storm(bridge->port(), webhooks(names, up), roundLimit);
  EXPECT_EQ(countOf(ups, 200), monitors) << tally(ups);

  std::map<std::string, ticketState> recovered;
  for (const std::string& name : names)
    recovered["[kuma] " + name] = {solved, {recoveryNote(name)}};
  eventually([&] { return ticketsIn(*glpi) == recovered; }, roundLimit);
  EXPECT_EQ(ticketsIn(*glpi), recovered);

  const auto second = exchangeAll(*idle, healthChecks, roundLimit);
  EXPECT_EQ(countOf(second, 200), idleConnections) << tally(second);

  static const std::regex incident(R"(incident ticket \d+ for (m\d{4}))");
  std::map<std::string, int> logged;  // monitor -> its incident lines
  for (const std::string& line : bridge->stop()) {
    const auto message = logMessage(line);
    std::smatch match;
    if (message && std::regex_match(*message, match, incident)) {
      ++logged[match[1]];
    } else {
      ADD_FAILURE() << "unexpected line: " << testing::PrintToString(line);
    }
  }
  std::map<std::string, int> once;
  for (const std::string& name : names) once[name] = 1;
  EXPECT_EQ(logged, once);
}

}  // namespace
