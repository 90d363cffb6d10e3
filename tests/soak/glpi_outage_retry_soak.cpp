// With BRIDGE_RETRY_FOR set, GLPI's database going away in the middle of a storm loses nothing:
// every down that got 502 ends with its ticket, every up with its ticket solved, and none twice
// (one ticket per monitor, one recovery note per ticket).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/crowd.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/kuma.hpp"
#include "tests/support/logline.hpp"
#include "tests/support/requests.hpp"
#include "tests/support/standinbridge.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tarnwick::testsupport;

constexpr std::size_t monitors = 200;
// Slow enough that the storm is still going when the database goes.
constexpr auto glpiLatency = 5ms;
constexpr auto outage = 3s;
// Retries come after 1, 2, 4, 8 s: all in well within this once GLPI is back.
constexpr auto settleLimit = 60s;
constexpr rlim_t openFilesNeeded = monitors + 1024;

// How often each kind of retry line came.
std::map<std::string, std::size_t> retryLines(const std::vector<std::string>& lines) {
  static const std::regex kinds(R"((retrying|retry of|gave up retrying) (down|up|recovery)\b.*)");
  std::map<std::string, std::size_t> out;
  for (const std::string& line : lines) {
    const auto message = logMessage(line);
    std::smatch match;
    if (message && std::regex_match(*message, match, kinds))
      ++out[match[1].str() + " " + match[2].str()];
  }
  return out;
}

class glpiOutageWithRetries : public standinBridge {
 protected:
  void SetUp() override {
    start({.openFiles = openFilesNeeded,
           .glpiLatency = glpiLatency,
           .environment = {"BRIDGE_RETRY_FOR=5m"}});
  }
};

TEST_F(glpiOutageWithRetries, everyEventEndsAsItsMonitorAsksOnceGlpiIsBack) {
  const std::vector<std::string> names = monitorNames(monitors);

  std::vector<answer> downs;
  {
    std::jthread storming([&] { downs = storm(bridge->port(), webhooks(names, down), 45s); });
    ASSERT_TRUE(eventually([&] { return glpi->tickets().size() >= monitors / 4; }, 30s));
    glpi->setDatabaseDown(true);
    std::this_thread::sleep_for(outage);
    glpi->setDatabaseDown(false);
  }
  const std::size_t refused = countOf(downs, 502, "glpi error\n");
  EXPECT_EQ(countOf(downs, 200) + refused, monitors) << tally(downs);
  EXPECT_GT(refused, 0u) << "the outage missed the storm: " << tally(downs);
  EXPECT_TRUE(eventually([&] { return glpi->tickets().size() == monitors; }, settleLimit))
      << glpi->tickets().size() << " tickets for " << monitors << " monitors";

  {
    std::jthread storming([&] { storm(bridge->port(), webhooks(names, up), 45s); });
    ASSERT_TRUE(eventually([&] { return !glpi->followups().empty(); }, 30s));
    glpi->setDatabaseDown(true);
    std::this_thread::sleep_for(outage);
    glpi->setDatabaseDown(false);
  }
  EXPECT_TRUE(eventually(
      [&] {
        const auto tickets = glpi->tickets();
        return std::ranges::all_of(tickets, [](const auto& t) { return t.status == 5; });
      },
      settleLimit))
      << "tickets left open";

  std::map<std::string, std::size_t> ticketsPerTitle;
  for (const auto& t : glpi->tickets()) ++ticketsPerTitle[t.name];
  EXPECT_EQ(ticketsPerTitle.size(), monitors);
  EXPECT_THAT(ticketsPerTitle, testing::Each(testing::Pair(testing::_, 1u)));
  std::map<std::int64_t, std::size_t> notesPerTicket;
  for (const auto& f : glpi->followups()) ++notesPerTicket[f.ticketId];
  EXPECT_EQ(notesPerTicket.size(), monitors);
  EXPECT_THAT(notesPerTicket, testing::Each(testing::Pair(testing::_, 1u)));

  const auto retries = retryLines(bridge->stop());
  EXPECT_EQ(retries.count("gave up retrying down") + retries.count("gave up retrying recovery"),
            0u);
  EXPECT_EQ(retries.count("retry of down") ? retries.at("retry of down") : 0, refused);
  std::cout << "downs refused during the outage: " << refused << "\n";
  for (const auto& [kind, count] : retries) std::cout << kind << ": " << count << "\n";
}

}  // namespace
