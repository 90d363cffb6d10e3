// A GLPI that takes the request and never answers: the down waits out the client's 20-second
// limit and gets its 502, while everything that does not need GLPI is answered at once the whole
// time, and the incident queued behind the hung one is handled once the limit has run out.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/crowd.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/kuma.hpp"
#include "tests/support/logline.hpp"
#include "tests/support/prober.hpp"
#include "tests/support/requests.hpp"
#include "tests/support/standinbridge.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tarnwick::testsupport;
using steady = std::chrono::steady_clock;

constexpr auto glpiTimeLimit = 20s;
// Beyond the limit, so that a down that is never answered fails here rather than hangs.
constexpr auto downPatience = glpiTimeLimit + 15s;
// Generous: the point is that these do not queue behind GLPI.
constexpr auto promptly = 1s;

class hungGlpi : public standinBridge {
 protected:
  void SetUp() override { start({.on = cpus::one}); }
};

TEST_F(hungGlpi, aDownWaitsOutTheLimitWhileEverythingElseIsAnsweredPromptly) {
  glpi->script({.hang = true});
  answer hung;
  steady::duration waited{};
  std::jthread waiting([&] {
    const auto sent = steady::now();
    hung = storm(bridge->port(), {postWebhook(webhook("db", down))}, downPatience).front();
    waited = steady::now() - sent;
  });
  ASSERT_TRUE(eventually([&] { return !glpi->requests().empty(); }, 5s)) << "GLPI was never asked";

  prober others(
      bridge->port(),
      {
          {.name = "GET /healthz", .request = get("/healthz")},
          {.name = "GET /healthz, kept open", .request = get("/healthz"), .keptOpen = true},
          {.name = "Kuma's Test button", .request = postWebhook(testNotification()), .status = 202},
          {.name = "GET /webhook", .request = get("/webhook"), .status = 405},
          {.name = "a body that is not JSON", .request = postWebhook("{"), .status = 400},
      },
      promptly);
  // Another monitor's incident goes on a GLPI session of its own: it need not wait for the hung
  // one to fail.
  const auto otherSent = steady::now();
  const answer other =
      storm(bridge->port(), {postWebhook(webhook("web", down))}, downPatience).front();
  const auto otherWaited = steady::now() - otherSent;
  waiting.join();
  const prober::outcome checked = others.finish();

  EXPECT_EQ(hung.status, 502) << hung.error;
  EXPECT_EQ(hung.body, "glpi error\n");
  EXPECT_GE(waited, glpiTimeLimit);
  EXPECT_EQ(other.status, 200) << other.error;
  EXPECT_LT(otherWaited, glpiTimeLimit);
  EXPECT_GT(checked.rounds, 0u);
  EXPECT_EQ(checked.failed, 0u) << testing::PrintToString(checked.firstFailures);

  ASSERT_EQ(glpi->tickets().size(), 1u);
  EXPECT_EQ(glpi->tickets().front().name, "[kuma] web");
  const std::vector<std::string> lines = bridge->stop();
  ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
  EXPECT_EQ(logMessage(lines[0]), "incident ticket 1 for web");
  EXPECT_THAT(logMessage(lines[1]),
              testing::Optional(testing::MatchesRegex("ticket create failed: .*timeout.*")));
}

}  // namespace
