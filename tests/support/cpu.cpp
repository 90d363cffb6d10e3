/*
 * Reads the calling thread's affinity mask, copies its lowest set bit into an empty mask and
 * installs that.
 */
#include "tests/support/cpu.hpp"

#include <sched.h>

#include <cerrno>
#include <cstring>

namespace tarnwick::testsupport {

std::expected<void, std::string> pinToFirstUsableCpu() {
  cpu_set_t usable;
  CPU_ZERO(&usable);
  sched_getaffinity(0, sizeof(usable), &usable);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &usable)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  // Pid 0 means the calling thread; an empty mask fails with EINVAL.
  if (sched_setaffinity(0, sizeof(one), &one) != 0) {
    return std::unexpected(std::string("sched_setaffinity: ") + std::strerror(errno));
  }
  return {};
}

}  // namespace tarnwick::testsupport
