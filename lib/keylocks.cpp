/*
 * A name is held while it is in the shared set, which is used only under the mutex.
 */
#include "lib/keylocks.hpp"

#include <utility>

namespace tarnwick {

keyLocks::held::held(keyLocks& locks, std::string key) : locks_(locks), key_(std::move(key)) {
  std::unique_lock lock(locks_.mu_);
  locks_.released_.wait(lock, [&] { return !locks_.held_.contains(key_); });
  locks_.held_.insert(key_);
}

keyLocks::held::~held() {
  {
    const std::lock_guard lock(locks_.mu_);
    locks_.held_.erase(key_);
  }
  // Waiters for different names share this condition variable; waking just one could pick a thread
  // whose name is still held.
  locks_.released_.notify_all();
}

}  // namespace tarnwick
