#include "lib/keylocks.hpp"

#include <utility>

namespace tarnwick {

keyLocks::held::held(keyLocks& locks, std::string key) : locks_(locks), key_(std::move(key)) {
  locks_.take(key_);
}

keyLocks::held::~held() {
  locks_.letGo(key_);
}

void keyLocks::take(const std::string& key) {
  heldLock lock(mu_);
  released_.wait(lock.forWaiting(), [&] {
    mu_.assertHeld();
    return !held_.contains(key);
  });
  held_.insert(key);
}

void keyLocks::letGo(const std::string& key) {
  {
    const heldLock lock(mu_);
    held_.erase(key);
  }
  released_.notify_all();
}

}  // namespace tarnwick
