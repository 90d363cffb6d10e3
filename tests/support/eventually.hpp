#pragma once

#include <chrono>
#include <thread>

namespace tarnwick::testsupport {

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
