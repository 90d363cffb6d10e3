#pragma once
// Locks by name: whoever holds a name makes the others who ask for it wait until it is let go,
// while different names never wait for each other.

#include <condition_variable>
#include <set>
#include <string>

#include "lib/locks.hpp"

namespace tarnwick {

class keyLocks {
 public:
  // The name, held until this is destroyed.
  class held {
   public:
    held(keyLocks& locks, std::string key);
    ~held();
    held(const held&) = delete;
    held& operator=(const held&) = delete;

   private:
    keyLocks& locks_;
    std::string key_;
  };

 private:
  // Out of the constructor and destructor of `held`, which the lock analysis does not look into.
  void take(const std::string& key) EXCLUDES(mu_);
  void letGo(const std::string& key) EXCLUDES(mu_);

  checkedMutex mu_;
  std::condition_variable released_;
  std::set<std::string> held_ GUARDED_BY(mu_);
};

}  // namespace tarnwick
