// The retry queue on its own: the setting it is built from, and the life of one pending retry.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cmd/bridge/retry.hpp"
#include "tests/support/eventually.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testsupport::eventually;

TEST(retryFor, ReadsDurationsAsOperatorsWriteThem) {
  struct Case {
    const char* text;
    std::optional<std::chrono::seconds> want;  // nothing: refused
  };
  const Case cases[] = {
      {"", 0s},         {"0", 0s},         {"90s", 90s}, {"30m", 30min}, {"1h", 1h},
      {"1h30m", 90min}, {"2h0m5s", 7205s}, {"30", {}},   {"m", {}},      {"1x", {}},
      {"-5m", {}},      {"1h 30m", {}},    {"1.5h", {}}, {"1H", {}},     {"9999999h", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parseRetryFor(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

retryPolicy quick() {
  return {.retryFor = 1s, .retryForText = "1s", .firstDelay = 10ms, .longestDelay = 100ms};
}

TEST(retryQueue, TriesAgainUntilDoneOrGivenUp) {
  retryQueue retries(quick());
  std::atomic<int> attempts = 0;
  retries.begin("db", "down", [&](std::uint64_t id) {
    EXPECT_TRUE(retries.current("db", id));
    if (++attempts < 3) {
      retries.failed("db", id);
    } else {
      retries.done("db", id);
    }
  });
  EXPECT_TRUE(eventually([&] { return retries.pending() == 0; }));
  EXPECT_EQ(attempts, 3);

  // Failing every time: given up once the second has passed, not before.
  const auto started = std::chrono::steady_clock::now();
  retries.begin("db", "down", [&](std::uint64_t id) { retries.failed("db", id); });
  EXPECT_TRUE(eventually([&] { return retries.pending() == 0; }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
}

TEST(retryQueue, ANewerEventReplacesOrCancelsThePendingRetry) {
  retryQueue retries(quick());
  std::atomic<int> first = 0;
  std::atomic<int> second = 0;
  std::atomic<std::uint64_t> replacedId = 0;
  retries.begin("db", "down", [&](std::uint64_t id) {
    replacedId = id;
    ++first;
  });
  retries.begin("db", "up", [&](std::uint64_t id) {
    ++second;
    retries.done("db", id);
  });
  EXPECT_TRUE(eventually([&] { return second == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(first, 0) << "the replaced retry ran";

  retries.begin("web", "down", [&](std::uint64_t) { ++first; });
  retries.cancel("web");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(first, 0) << "the cancelled retry ran";
  EXPECT_EQ(retries.pending(), 0u);
}

TEST(retryQueue, HoldsABoundedNumberAndNothingWhenOff) {
  retryPolicy policy = quick();
  policy.firstDelay = 1h;
  policy.mostPending = 2;
  retryQueue bounded(policy);
  for (const char* monitor : {"a", "b", "c"}) bounded.begin(monitor, "down", [](std::uint64_t) {});
  EXPECT_EQ(bounded.pending(), 2u);
  bounded.begin("a", "up", [](std::uint64_t) {});
  EXPECT_EQ(bounded.pending(), 2u) << "a monitor already pending is replaced, not dropped";

  retryQueue off;
  off.begin("a", "down", [](std::uint64_t) {});
  EXPECT_EQ(off.pending(), 0u);
}

}  // namespace
}  // namespace tarnwick
