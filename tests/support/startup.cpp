/*
 * Picks free loopback ports, starts tarnwick with them in its environment and hands the child over
 * once its first log line names the port and its listeners are up. A failed try is repeated with
 * newly picked ports. The one-CPU case takes the same path on a short-lived thread that is pinned
 * first.
 */
#include "tests/support/startup.hpp"

#include <thread>
#include <utility>

#include <fmt/format.h>

#include "tests/support/cpu.hpp"
#include "tests/support/listening.hpp"
#include "tests/support/logline.hpp"
#include "tests/support/rawhttp.hpp"

namespace tarnwick::testsupport {

namespace {

using namespace std::chrono_literals;

// Whether the child holds the listener on `port` before it ends or the start limit runs out.
bool holds(process& child, std::uint16_t port, const startOptions& options) {
  // The callback ends the wait early when the child has exited: wait(0ms) holds a value from then
  // on.
  const bool listening = cameUp(
      child.pid(), port, [&] { return child.wait(0ms).has_value(); }, options.startLimit);
  // Asked once more, as the child may have ended just after its listener was seen.
  return listening && !child.wait(0ms);
}

// The environment is taken by value, so each try adds its ports to a fresh copy and not to a list
// that still names the last try's.
std::expected<listeningProcess, std::string> startOnce(std::vector<std::string> environment,
                                                       const startOptions& options) {
  const std::uint16_t port = freeLoopbackPort();
  environment.push_back(fmt::format("BRIDGE_LISTEN=127.0.0.1:{}", port));
  std::uint16_t metricsPort = 0;
  if (options.metrics) {
    // Nothing has bound the first port yet, so the second pick may return the same number.
    do metricsPort = freeLoopbackPort();
    while (metricsPort == port);
    environment.push_back(fmt::format("BRIDGE_METRICS_LISTEN=127.0.0.1:{}", metricsPort));
  }
  // prlimit sets its own limit and then executes the binary in the same process, so the child's
  // pid is tarnwick's. An openFiles of 256 becomes --nofile=256:256.
  auto child =
      options.openFiles == 0
          ? process::spawn(options.binary, environment)
          : process::spawn("/usr/bin/prlimit",
                           {fmt::format("--nofile={0}:{0}", options.openFiles), options.binary},
                           environment);
  if (!child) return std::unexpected(child.error());
  const auto first = child->readLine(options.startLimit);
  if (!first || logMessage(*first) != fmt::format("tarnwick listening on 127.0.0.1:{}", port)) {
    return std::unexpected("no start line, got: " + first.value_or("(nothing)"));
  }
  if (!holds(*child, port, options) || (metricsPort != 0 && !holds(*child, metricsPort, options))) {
    std::string rest;
    for (const std::string& line : child->readRemainingLines(100ms)) rest += line + "\n";
    return std::unexpected("not listening: " + rest);
  }
  return listeningProcess{port, metricsPort, std::move(*child)};
}

std::expected<listeningProcess, std::string> startOnAllCpus(
    const std::vector<std::string>& environment, const startOptions& options) {
  auto started = startOnce(environment, options);
  // Any error leads to another try, not just a lost port. A child that stays silent can thus cost
  // 3 x 5 s = 15 s at the default limit, and the last error is the one returned.
  for (int retry = 0; !started && retry < 2; ++retry) started = startOnce(environment, options);
  return started;
}

// A child inherits the CPU affinity of the thread that starts it.
std::expected<listeningProcess, std::string> startOnOneCpu(
    const std::vector<std::string>& environment, const startOptions& options) {
  std::expected<listeningProcess, std::string> started = std::unexpected("not started");
  std::jthread starter([&] {
    if (auto pinned = pinToFirstUsableCpu(); !pinned) {
      started = std::unexpected(pinned.error());
      return;
    }
    started = startOnAllCpus(environment, options);
  });
  // The thread writes started by reference; it may be read only after this join.
  starter.join();
  return started;
}

}  // namespace

std::expected<listeningProcess, std::string> startListening(
    const std::vector<std::string>& environment, const startOptions& options) {
  if (options.on == cpus::one) return startOnOneCpu(environment, options);
  return startOnAllCpus(environment, options);
}

}  // namespace tarnwick::testsupport
