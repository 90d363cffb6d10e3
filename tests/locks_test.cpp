#include "lib/locks.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/eventually.hpp"

namespace tarnwick {
namespace {

using testsupport::eventually;

// A call made with the lock let go must let another thread take it meanwhile, hand back what
// it returned, and leave the lock held again: a lock not taken again would leave the state the
// caller goes on to touch unguarded.
TEST(heldLockTest, letsTheLockGoForTheCallAndTakesItAgain) {
  checkedMutex mu;
  heldLock lock(mu);
  std::atomic<bool> otherHeldIt = false;
  const int got = lock.unlocked([&] {
    std::jthread other([&] {
      const heldLock theirs(mu);
      otherHeldIt = true;
    });
    EXPECT_TRUE(eventually([&] { return otherHeldIt.load(); }, std::chrono::seconds(60)));
    return 42;
  });
  EXPECT_EQ(got, 42);
  EXPECT_TRUE(lock.forWaiting().owns_lock());
}

}  // namespace
}  // namespace tarnwick
