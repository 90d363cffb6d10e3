/*
 * Reads this process's open-file limit, memory and CPU affinity from Linux and turns them into the
 * numbers the server works within. The arithmetic stands apart from the system calls: the
 * functions at the top take plain numbers, and the ones that ask the system feed them. Raising the
 * descriptor limit is a separate step that belongs before limits::forThisProcess, which reads the
 * limit as it then stands. A question the system does not answer falls back to a fixed modest
 * value.
 */
#include "lib/processlimits.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "lib/httpserver.hpp"
#include "lib/listenaddress.hpp"

namespace tarnwick::http {

std::size_t reservedDescriptors(unsigned servingThreads) {
  return 3 * std::size_t{servingThreads} + 64;
}

// With a limit of 1024 and 4 threads the reserve is 3 * 4 + 64 = 76, which leaves 948 connections.
std::size_t connectionCap(std::uint64_t openFileLimit, unsigned servingThreads) {
  constexpr std::size_t fewest = 16;
  // Beyond this many connections another limit (memory, ports) comes first anyway.
  constexpr std::uint64_t most = std::uint64_t{1} << 20;
  const std::uint64_t limit = std::min(openFileLimit, most);
  const std::size_t reserve = reservedDescriptors(servingThreads);
  // Compared by adding, since the subtraction below is unsigned and would wrap for a limit under
  // the reserve. With 4 threads, limits under 92 end here.
  if (limit < reserve + fewest) return fewest;
  return static_cast<std::size_t>(limit) - reserve;
}

// 512 MiB gives 32 MiB; 32 MiB would give 2 and is lifted to 4; anything from 1 GiB up gives 64.
std::size_t bodyMemoryBound(std::uint64_t usableMemory) {
  constexpr std::uint64_t least = 4 << 20;
  constexpr std::uint64_t most = 64 << 20;
  return static_cast<std::size_t>(std::clamp(usableMemory / 16, least, most));
}

openFileLimit raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return {1024, "getrlimit: " + lowerFirst(std::strerror(errno))};
  }
  // The kernel refuses more than fs.nr_open, which is 1048576 unless raised.
  const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? rlim_t{1} << 20 : limit.rlim_max;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    // The hard limit is passed back unchanged: lowering it could not be undone without privilege.
    const rlimit raised{.rlim_cur = wanted, .rlim_max = limit.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      // A refused raise changes nothing, so the old soft limit is still the one in force.
      return {limit.rlim_cur, fmt::format("setrlimit from {} to {}: {}", limit.rlim_cur, wanted,
                                          lowerFirst(std::strerror(errno)))};
    }
    limit.rlim_cur = wanted;
  }
  return {limit.rlim_cur == RLIM_INFINITY ? std::uint64_t{1} << 20 : limit.rlim_cur, {}};
}

namespace {

// The memory this process may use: the machine's, or its control group's limit when lower.
std::uint64_t usableMemory() {
  // sysconf returns -1 for a value it cannot tell; 1 GiB is assumed then.
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  std::uint64_t usable = pages > 0 && pageSize > 0 ? static_cast<std::uint64_t>(pages) *
                                                         static_cast<std::uint64_t>(pageSize)
                                                   : std::uint64_t{1} << 30;
  std::ifstream membership("/proc/self/cgroup");
  std::string line;
  while (std::getline(membership, line)) {
    // The cgroup v2 entry: "0::/app" leads to /sys/fs/cgroup/app/memory.max. Entries of v1
    // hierarchies start otherwise and are skipped.
    if (!line.starts_with("0::")) continue;
    std::ifstream max("/sys/fs/cgroup" + line.substr(3) + "/memory.max");
    std::uint64_t bytes = 0;
    if (max >> bytes) usable = std::min(usable, bytes);  // "max" reads as no number
  }
  return usable;
}

}  // namespace

limits limits::forThisProcess(unsigned servingThreads) {
  rlimit files{};
  // The soft limit counts here, not the hard one. A failed read or an unlimited value is taken as
  // 1024.
  const std::uint64_t openFiles =
      getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY ? files.rlim_cur
                                                                               : 1024;
  return {.connections = connectionCap(openFiles, servingThreads),
          .bodyMemory = bodyMemoryBound(usableMemory())};
}

limits limits::forMetrics() {
  constexpr std::size_t scrapersAndProbes = 64;
  return {.connections = scrapersAndProbes, .bodyMemory = 64 * 1024};
}

limits limits::besides(const limits& other) const {
  constexpr std::size_t fewest = 16;
  constexpr std::size_t ownDescriptors = 4;  // a reactor's three and the listener
  limits out = *this;
  // 948 connections beside another server's 64 leave 948 - 68 = 880; with 84 or fewer the result
  // is 16.
  const std::size_t taken = other.connections + ownDescriptors;
  out.connections = connections > taken + fewest ? connections - taken : fewest;
  return out;
}

unsigned usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Fails, for one, when the kernel's CPU mask is larger than cpu_set_t.
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

}  // namespace tarnwick::http
