#pragma once
// Many connections spoken to at the same moment, and what their answers add up to.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/rawhttp.hpp"

namespace tarnwick::testsupport {

struct answer {
  int status = 0;  // 0: none came, see `error`
  std::string body;
  std::string error;
};

// `count` connections to the port, opened one after another; from 127.0.0.1, or from each of
// `sources` (loopback addresses) in turn, as that many clients would.
std::expected<std::vector<connection>, std::string> openConnections(
    std::uint16_t port, std::size_t count, const std::vector<std::string>& sources = {});

// Sends requests[i] on connections[i], every one before the first answer is read, then reads
// the answers; those not in within `patience` of the start carry an error.
std::vector<answer> exchangeAll(std::vector<connection>& connections,
                                const std::vector<std::string>& requests,
                                std::chrono::milliseconds patience);

// One request on a connection, its answer wanted within `patience`.
answer exchange(connection& on, std::string_view request, std::chrono::milliseconds patience);

// Each request on a connection of its own, all of them in flight at once.
std::vector<answer> storm(std::uint16_t port, const std::vector<std::string>& requests,
                          std::chrono::milliseconds patience);

// How many of the answers came with `status` and `body`.
std::size_t countOf(const std::vector<answer>& answers, int status, std::string_view body = "");

// "200", "502", or the error, with how often each came, for a short failure message.
std::string tally(const std::vector<answer>& answers);

}  // namespace tarnwick::testsupport
