// A GLPI 10 upgraded in place to 11, as a service desk does it, with tarnwick's tickets open
// across the upgrade. The 11 migration leaves the titles 10 wrote in 10's encoded form, so the
// tickets of monitors whose names hold & < > must still be found there.
//
// Two phases, one process each, with the upgrade between them (scripts/test-glpi runs them):
// REALGLPI_UPGRADE_PHASE=before on the 10 opens a ticket for every monitor; =after, on the 11 it
// became, a fresh tarnwick gets for the first set a down (the ticket is re-used, no duplicate)
// and an up (solved, one recovery note), and for the second set only an up. REALGLPI_UPGRADE_STATE
// names the file that carries the run's tag from one phase to the next.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/realglpi/glpiview.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/glpiaccess.hpp"
#include "tests/support/kuma.hpp"
#include "tests/support/logline.hpp"
#include "tests/support/requests.hpp"
#include "tests/support/tarnwickprocess.hpp"

namespace tarnwick::realglpi {
namespace {

using namespace std::chrono_literals;

constexpr auto answerLimit = 60s;
constexpr auto settleLimit = 10s;
// A stored title that is a prefix of the monitor's title, at least this long, is a cut of it.
constexpr std::size_t shortestCut = 40;

// Names GLPI 10 stores otherwise than as sent, and names whose search differs.
std::vector<std::string> awkwardNames() {
  return {"a&b",
          std::string(30, '&'),
          "db<primary>",
          "x>y",
          "cost$",
          "it's \"q\"",
          "caf\u00e9 \u65e5\u672c",
          "&<mixed>&",
          std::string(260, 'l')};
}

struct monitor {
  std::string name;
  bool downAfter = false;  // the first set: a down after the upgrade, then the up
};

std::vector<monitor> monitorsOf(const std::string& tag) {
  std::vector<monitor> out;
  for (const std::string& base : awkwardNames()) {
    out.push_back({tag + "a-" + base, true});
    out.push_back({tag + "b-" + base, false});
  }
  return out;
}

std::string shown(const std::string& name) {
  return name.size() <= 40 ? name
                           : fmt::format("{}... ({} bytes)", name.substr(0, 40), name.size());
}

// The monitor's title exactly, or cut to what GLPI stores (no two names of a run share a start
// that long).
bool carries(const glpiTicket& t, const std::string& name) {
  const std::string title = "[kuma] " + name;
  if (t.title == title) return true;
  return t.title.size() >= shortestCut && title.starts_with(t.title);
}

class upgrade : public testing::Test {
 protected:
  void SetUp() override {
    phase_ = environmentValue("REALGLPI_UPGRADE_PHASE");
    statePath_ = environmentValue("REALGLPI_UPGRADE_STATE");
    auto settings = glpiSettings::fromEnvironment();
    if (!settings || phase_.empty() || statePath_.empty()) {
      GTEST_SKIP() << "the upgrade phases run from `make test-glpi`, given a 10 and an 11";
    }
    settings_ = *settings;
    auto view = glpiView::open(settings_);
    ASSERT_TRUE(view) << view.error();
    glpi_ = std::move(*view);
  }

  void startBridge() {
    auto started = testsupport::tarnwickProcess::start(
        testsupport::glpiEnvironment(settings_.url, settings_.appToken, settings_.userToken),
        {.binary = tarnwickBinary(), .startLimit = 10s});
    ASSERT_TRUE(started) << started.error();
    bridge_.emplace(std::move(*started));
  }

  void send(const monitor& m, std::int64_t status) {
    const auto reply =
        bridge_->send(testsupport::postWebhook(testsupport::webhook(m.name, status)), answerLimit);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 200) << (status == testsupport::down ? "down" : "up") << " for "
                                  << shown(m.name);
  }

  // The tickets GLPI holds for `m`, with their recovery notes counted.
  std::vector<std::pair<glpiTicket, int>> ticketsOf(const std::string& tag, const monitor& m) {
    std::vector<std::pair<glpiTicket, int>> out;
    auto all = glpi_->ticketsContaining(tag);
    EXPECT_TRUE(all) << all.error();
    if (!all) return out;
    const std::string note = fmt::format("RECOVERY: monitor {} back UP at ", m.name);
    for (const glpiTicket& t : *all) {
      if (!carries(t, m.name)) continue;
      auto followups = glpi_->followupsOf(t.id);
      EXPECT_TRUE(followups) << followups.error();
      int notes = 0;
      for (const std::string& f : followups.value_or(std::vector<std::string>{})) {
        if (f.starts_with(note)) ++notes;
      }
      out.emplace_back(t, notes);
    }
    return out;
  }

  std::string describe(const std::vector<std::pair<glpiTicket, int>>& tickets) {
    std::string out;
    for (const auto& [t, notes] : tickets) {
      out += fmt::format("#{} status {} \"{}\" {} recovery notes; ", t.id, t.status, shown(t.title),
                         notes);
    }
    return out.empty() ? "no ticket" : out;
  }

  std::string phase_;
  std::string statePath_;
  glpiSettings settings_;
  std::unique_ptr<glpiView> glpi_;
  std::optional<testsupport::tarnwickProcess> bridge_;
};

TEST_F(upgrade, ticketsOpenedOn10) {
  if (phase_ != "before") GTEST_SKIP() << "phase " << phase_;
  const std::string tag = fmt::format("up{:06x}-", std::random_device{}() & 0xffffff);
  {
    std::ofstream state(statePath_);
    state << tag << "\n";
    ASSERT_TRUE(state.good()) << "cannot write " << statePath_;
  }
  ASSERT_NO_FATAL_FAILURE(startBridge());
  const auto monitors = monitorsOf(tag);
  for (const monitor& m : monitors) send(m, testsupport::down);
  const auto lines = testsupport::messagesOf(bridge_->stop());
  for (const monitor& m : monitors) {
    SCOPED_TRACE(shown(m.name));
    const auto tickets = ticketsOf(tag, m);
    EXPECT_EQ(tickets.size(), 1u) << describe(tickets);
    if (tickets.size() == 1) {
      EXPECT_LT(tickets.front().first.status, statusSolved);
    }
  }
  EXPECT_EQ(lines.size(), monitors.size()) << testing::PrintToString(lines);
}

TEST_F(upgrade, ticketsFoundAndSolvedOn11) {
  if (phase_ != "after") GTEST_SKIP() << "phase " << phase_;
  std::string tag;
  std::ifstream(statePath_) >> tag;
  ASSERT_FALSE(tag.empty()) << "no tag in " << statePath_ << ": did the phase on 10 run?";
  ASSERT_NO_FATAL_FAILURE(startBridge());
  const auto monitors = monitorsOf(tag);
  for (const monitor& m : monitors) {
    if (m.downAfter) send(m, testsupport::down);
  }
  for (const monitor& m : monitors) send(m, testsupport::up);
  const auto settled = [&] {
    for (const monitor& m : monitors) {
      const auto tickets = ticketsOf(tag, m);
      if (tickets.size() != 1 || tickets.front().first.status != statusSolved ||
          tickets.front().second != 1) {
        return false;
      }
    }
    return true;
  };
  testsupport::eventually(settled, settleLimit, 200ms);
  const auto lines = testsupport::messagesOf(bridge_->stop());
  for (const monitor& m : monitors) {
    SCOPED_TRACE(shown(m.name));
    const auto tickets = ticketsOf(tag, m);
    EXPECT_EQ(tickets.size(), 1u) << "want the one ticket opened on 10, GLPI holds "
                                  << describe(tickets);
    if (tickets.size() != 1) continue;
    EXPECT_EQ(tickets.front().first.status, statusSolved) << describe(tickets);
    EXPECT_EQ(tickets.front().second, 1) << describe(tickets);
  }
  for (const std::string& line : lines) {
    EXPECT_FALSE(line.starts_with("recovery found no open ticket") || line.contains(" failed"))
        << line;
  }
}

}  // namespace
}  // namespace tarnwick::realglpi
