/*
 * Adjusts RLIMIT_NOFILE, and leaves a limit that is already high enough alone.
 */
#include "tests/support/openfiles.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tarnwick::testsupport {

std::expected<void, std::string> raiseOpenFileLimit(rlim_t needed) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return std::unexpected(fmt::format("getrlimit: {}", std::strerror(errno)));
  }
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= needed) return {};
  limit.rlim_cur = needed;
  // The soft limit may not exceed the hard one: with a hard limit of 4096 and 10000 needed, both
  // become 10000.
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed) limit.rlim_max = needed;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return std::unexpected(
        fmt::format("setrlimit RLIMIT_NOFILE to {}: {}", needed, std::strerror(errno)));
  }
  return {};
}

}  // namespace tarnwick::testsupport
