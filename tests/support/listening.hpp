#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "tests/support/eventually.hpp"

namespace tarnwick::testsupport {

// Whether `pid` holds the socket listening on 127.0.0.1:port. A port chosen free can be taken
// before the child binds it (any loopback connection may get it), and tarnwick reports the
// address before binding, so only the kernel can say whose listener would answer.
bool listensOn(pid_t pid, std::uint16_t port);

// How many connections to 127.0.0.1:port the kernel holds that the listener has not accepted
// yet. They are reset when the listener closes, so a test of what a stop does with the
// connections the service holds waits for none to be left.
std::size_t waitingToBeAccepted(std::uint16_t port);

// Waits until `pid` listens on the port, `ended()` says it has gone, or `limit` runs out;
// whether it listens.
template <class Ended>
bool cameUp(pid_t pid, std::uint16_t port, Ended ended,
            std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  bool listening = false;
  eventually(
      [&] {
        listening = listensOn(pid, port);
        return listening || ended();
      },
      limit);
  return listening;
}

}  // namespace tarnwick::testsupport
