// Idle keep-alive connections, as many a monitoring fleet or a proxy pool may leave open: each
// sends one GET /healthz and reads the reply, then stays open without a word.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/loopback.hpp"
#include "bench/tool.hpp"

namespace tarnwick::bench {

namespace {

// Connects in batches well below the listen backlog, so no SYN is dropped and retried later.
constexpr std::size_t batchSize = 500;
constexpr std::int64_t batchPatienceNanos = 30'000'000'000;

std::expected<void, std::string> openBatch(std::uint16_t port, std::size_t count,
                                           std::vector<descriptor>& held) {
  std::vector<descriptor> batch;
  batch.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto socket = connectLoopback(port, false);
    if (!socket) return std::unexpected(socket.error());
    batch.push_back(std::move(*socket));
  }
  const std::vector<std::string> requests(count, httpRequest("GET", "/healthz"));
  auto replies = exchangeAll(batch, requests, monotonicNanos() + batchPatienceNanos);
  if (!replies) return std::unexpected(replies.error());
  for (const reply& r : *replies) {
    if (r.status != 200) return std::unexpected(fmt::format("GET /healthz answered {}", r.status));
  }
  for (descriptor& socket : batch) held.push_back(std::move(socket));
  return {};
}

}  // namespace

std::expected<void, std::string> holdConnections(const flags& given) {
  const auto port = given.number("port");
  const auto count = given.number("count");
  const auto holdSeconds = given.numberOr("hold-seconds", 60);
  if (!port || !count || !holdSeconds) {
    return std::unexpected(!port ? port.error() : !count ? count.error() : holdSeconds.error());
  }
  std::vector<descriptor> held;
  held.reserve(static_cast<std::size_t>(*count));
  while (held.size() < static_cast<std::size_t>(*count)) {
    const std::size_t left = static_cast<std::size_t>(*count) - held.size();
    auto opened = openBatch(static_cast<std::uint16_t>(*port), std::min(left, batchSize), held);
    if (!opened)
      return std::unexpected(fmt::format("after {} held: {}", held.size(), opened.error()));
  }
  // bench/run measures once this line is out, and ends the holder when it is done; the time
  // limit only bounds a holder left behind.
  fmt::print("held {}\n", held.size());
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(*holdSeconds));
  return {};
}

}  // namespace tarnwick::bench
