#pragma once
// Starting tarnwick on a free loopback port and waiting until it serves there.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "tests/support/process.hpp"

namespace tarnwick::testsupport {

// tarnwick runs an io thread per usable CPU. On one CPU, any request that held its io thread
// while GLPI keeps it waiting would hold up every other request, so that is where it shows.
enum class cpus { all, one };

struct startOptions {
  std::string binary = TARNWICK_BINARY;
  cpus on = cpus::all;
  // For the start line, and again for each listener after it.
  std::chrono::milliseconds startLimit = std::chrono::seconds(5);
  // BRIDGE_METRICS_LISTEN on a free loopback port of its own too.
  bool metrics = false;
  // tarnwick's open-file limit, soft and hard, from its start (prlimit); 0 leaves it as this
  // process's.
  unsigned long openFiles = 0;
};

struct listeningProcess {
  std::uint16_t port = 0;
  std::uint16_t metricsPort = 0;  // 0 unless asked for
  process child;  // its start line read, the rest of its standard error still to come
};

// The binary with `environment` and BRIDGE_LISTEN (and BRIDGE_METRICS_LISTEN when asked for) on
// free loopback ports, once it has logged its start line and holds every listener. A port lost
// to someone else before the bind costs another try on other ports, twice at most.
std::expected<listeningProcess, std::string> startListening(
    const std::vector<std::string>& environment, const startOptions& options = {});

}  // namespace tarnwick::testsupport
