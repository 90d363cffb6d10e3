#pragma once
// A thread that is joined when it goes out of scope, as std::jthread is; libc++ 16, which the
// fuzz build uses, has no std::jthread. No stop token: the work is ended by other means.

#include <thread>
#include <utility>

namespace tarnwick {

struct joiningThread {
  template <typename work>
  explicit joiningThread(work&& w) : thread(std::forward<work>(w)) {}
  joiningThread(joiningThread&&) noexcept = default;
  joiningThread& operator=(joiningThread&&) = delete;
  ~joiningThread() { join(); }

  void join() {
    if (thread.joinable()) thread.join();
  }

  std::thread thread;
};

}  // namespace tarnwick
