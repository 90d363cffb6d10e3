#pragma once
// Locks the compiler checks. State shared between threads is marked with the lock that guards it
// (GUARDED_BY), and functions with the locks they need (REQUIRES); clang's thread-safety
// analysis (scripts/lockcheck, in CI) then fails the build where a guarded member is touched
// without its lock. Other compilers see a plain std::mutex.

#include <condition_variable>
#include <mutex>
#include <utility>

#if defined(__clang__)
#define TARNWICK_LOCK_ATTRIBUTE(x) __attribute__((x))
#else
#define TARNWICK_LOCK_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) TARNWICK_LOCK_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY TARNWICK_LOCK_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) TARNWICK_LOCK_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) TARNWICK_LOCK_ATTRIBUTE(pt_guarded_by(x))
#define REQUIRES(...) TARNWICK_LOCK_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) TARNWICK_LOCK_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) TARNWICK_LOCK_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TARNWICK_LOCK_ATTRIBUTE(release_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) TARNWICK_LOCK_ATTRIBUTE(assert_capability(x))

namespace tarnwick {

class heldLock;

class CAPABILITY("mutex") checkedMutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  // Tells the analysis the lock is held where it cannot see it taken: in a condition
  // variable's predicate, which runs under the lock its wait was given.
  void assertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class heldLock;
  std::mutex mu_;
};

// The lock held for a scope, which may be let go and taken again inside it, and which a
// condition variable waits on.
class SCOPED_CAPABILITY heldLock {
 public:
  explicit heldLock(checkedMutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  ~heldLock() RELEASE() {}
  heldLock(const heldLock&) = delete;
  heldLock& operator=(const heldLock&) = delete;

  void unlock() RELEASE() { lock_.unlock(); }
  void lock() ACQUIRE() { lock_.lock(); }
  // Runs `f` with the lock let go, and takes it again after: for a call that must not be made
  // under it (a write to the store, an answer that wakes another thread), also in a function
  // given the lock held (REQUIRES). To the analysis the lock stays held around the call, and
  // `f`, a function of its own, holds nothing.
  template <typename F>
  decltype(auto) unlocked(F&& f) {
    struct relock {
      std::unique_lock<std::mutex>& lock;
      ~relock() { lock.lock(); }
    };
    lock_.unlock();
    const relock again{lock_};
    return std::forward<F>(f)();
  }
  // For std::condition_variable's waits, which let the lock go and take it again.
  std::unique_lock<std::mutex>& forWaiting() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace tarnwick
