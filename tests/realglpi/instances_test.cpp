// Two tarnwick instances sharing their records in a database on GLPI's own MariaDB server, as an
// operator running a redundant pair would: a storm of downs spread over both, one of them
// stopped midway and started again, then the ups the other way round. Every monitor ends with
// one ticket, solved, with one recovery note. Needs REALGLPI_STATE and
// REALGLPI_STATE_PASSWORD_FILE, which `make test-glpi` sets.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <random>

#include "tests/realglpi/glpiview.hpp"
#include "tests/support/crowd.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/glpiaccess.hpp"
#include "tests/support/kuma.hpp"
#include "tests/support/requests.hpp"
#include "tests/support/tarnwickprocess.hpp"

namespace tarnwick::realglpi {
namespace {

using namespace std::chrono_literals;

constexpr int monitors = 40;
// GLPI makes each ticket in a few calls; a stopped instance's leases are let go at its stop.
constexpr auto settleLimit = 180s;
constexpr auto answerLimit = 120s;

class instances : public testing::Test {
 protected:
  void SetUp() override {
    auto settings = glpiSettings::fromEnvironment();
    state_ = environmentValue("REALGLPI_STATE");
    passwordFile_ = environmentValue("REALGLPI_STATE_PASSWORD_FILE");
    if (!settings || state_.empty()) {
      GTEST_SKIP() << "no GLPI and database: `make test-glpi` brings them up for this suite";
    }
    settings_ = *settings;
    tag_ = fmt::format("in{:06x}", std::random_device{}() & 0xffffff);
  }

  std::optional<testsupport::tarnwickProcess> start() {
    auto environment =
        testsupport::glpiEnvironment(settings_.url, settings_.appToken, settings_.userToken);
    environment.insert(environment.end(),
                       {"BRIDGE_STATE=" + state_, "BRIDGE_STATE_PASSWORD_FILE=" + passwordFile_,
                        "BRIDGE_WRITE_SETTLE=5s"});
    auto started = testsupport::tarnwickProcess::start(
        environment, {.binary = tarnwickBinary(), .startLimit = 30s});
    EXPECT_TRUE(started) << started.error();
    if (!started) return std::nullopt;
    return std::move(*started);
  }

  // Each monitor's tickets in GLPI: (status, follow-ups) per ticket.
  std::map<std::string, std::vector<std::pair<std::int64_t, std::size_t>>> held(glpiView& glpi) {
    std::map<std::string, std::vector<std::pair<std::int64_t, std::size_t>>> out;
    auto found = glpi.ticketsContaining(tag_);
    if (!found) return out;
    for (const glpiTicket& t : *found) {
      auto notes = glpi.followupsOf(t.id);
      out[t.title].emplace_back(t.status, notes ? notes->size() : 0);
    }
    return out;
  }

  glpiSettings settings_;
  std::string state_;
  std::string passwordFile_;
  std::string tag_;
};

TEST_F(instances, aPairSharingGlpisDatabaseBringsEveryMonitorRightThroughAStop) {
  auto a = start();
  auto b = start();
  ASSERT_TRUE(a && b);
  std::vector<std::string> toA, toB;
  for (int i = 0; i < monitors; ++i) {
    (i % 2 == 0 ? toA : toB).push_back(fmt::format("{}-m{:02}", tag_, i));
  }
  const auto downsA =
      testsupport::storm(a->port(), testsupport::webhooks(toA, testsupport::down), answerLimit);
  const auto downsB =
      testsupport::storm(b->port(), testsupport::webhooks(toB, testsupport::down), answerLimit);
  EXPECT_EQ(testsupport::countOf(downsA, 202), toA.size());
  EXPECT_EQ(testsupport::countOf(downsB, 202), toB.size());
  // Stopped midway: what it was working on is finished or cut short, the rest let go.
  ASSERT_EQ(::kill(a->pid(), SIGTERM), 0);
  EXPECT_EQ(a->wait(30s), 0);
  a = start();
  ASSERT_TRUE(a);

  auto glpi = glpiView::open(settings_);
  ASSERT_TRUE(glpi) << glpi.error();
  const auto allOpen = [&] {
    const auto now = held(**glpi);
    if (now.size() != static_cast<std::size_t>(monitors)) return false;
    for (const auto& [title, tickets] : now) {
      if (tickets.size() != 1 || tickets[0].first >= statusSolved) return false;
    }
    return true;
  };
  EXPECT_TRUE(testsupport::eventually(allOpen, settleLimit, 500ms));

  const auto upsA =
      testsupport::storm(a->port(), testsupport::webhooks(toB, testsupport::up), answerLimit);
  const auto upsB =
      testsupport::storm(b->port(), testsupport::webhooks(toA, testsupport::up), answerLimit);
  EXPECT_EQ(testsupport::countOf(upsA, 202), toB.size());
  EXPECT_EQ(testsupport::countOf(upsB, 202), toA.size());
  std::map<std::string, std::vector<std::pair<std::int64_t, std::size_t>>> want;
  for (const auto* names : {&toA, &toB}) {
    for (const std::string& name : *names) want["[kuma] " + name] = {{statusSolved, 1}};
  }
  testsupport::eventually([&] { return held(**glpi) == want; }, settleLimit, 500ms);
  const auto end = held(**glpi);
  EXPECT_EQ(end, want);
  std::size_t tickets = 0;
  for (const auto& [title, list] : end) tickets += list.size();
  fmt::print("{} monitors, {} tickets\n", monitors, tickets);
}

}  // namespace
}  // namespace tarnwick::realglpi
