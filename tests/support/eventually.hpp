#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace tarnwick::testsupport {

// The whole milliseconds left until `deadline`, never below 0: a poll's time-out.
inline int millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
}

// Asks `done` every `pause` until it holds or `limit` has passed; whether it held. Polling a
// real GLPI wants a longer pause than polling memory.
template <class Condition>
bool eventually(Condition done, std::chrono::milliseconds limit = std::chrono::seconds(5),
                std::chrono::milliseconds pause = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
  }
  return true;
}

}  // namespace tarnwick::testsupport
