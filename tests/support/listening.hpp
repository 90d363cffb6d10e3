#pragma once

#include <sys/types.h>

#include <cstdint>

namespace tarnwick::testsupport {

// Whether `pid` holds the socket listening on 127.0.0.1:port. A port chosen free can be taken
// before the child binds it (any loopback connection may get it), and tarnwick reports the
// address before binding, so only the kernel can say whose listener would answer.
bool listensOn(pid_t pid, std::uint16_t port);

}  // namespace tarnwick::testsupport
