/*
 * Opens groups of connections, sends a request on each and collects the replies as answers.
 * storm() joins the two halves, openConnections() and exchangeAll(), while exchange() does the
 * same for a single open connection. Failures to send or read become answers with status 0 and an
 * error text, which tally() then counts beside the real statuses.
 */
#include "tests/support/crowd.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "tests/support/eventually.hpp"

namespace tarnwick::testsupport {

namespace {

using steady = std::chrono::steady_clock;

answer readAnswer(connection& from, steady::time_point deadline) {
  // Past the deadline the time-out is 0, so later connections in a batch still get a read attempt,
  // but without further waiting.
  auto got =
      from.readReply(bodyRule::byHeaders, std::chrono::milliseconds(millisecondsUntil(deadline)));
  if (!got) return {.status = 0, .body = {}, .error = got.error()};
  return {.status = got->status, .body = std::move(got->body), .error = {}};
}

}  // namespace

std::expected<std::vector<connection>, std::string> openConnections(
    std::uint16_t port, std::size_t count, const std::vector<std::string>& sources) {
  std::vector<connection> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // With two sources, connections 0 and 2 come from the first and 1 and 3 from the second.
    auto opened = sources.empty() ? connection::open(port)
                                  : connection::openFrom(port, sources[i % sources.size()]);
    if (!opened) return std::unexpected(fmt::format("connection {}: {}", i, opened.error()));
    out.push_back(std::move(*opened));
  }
  return out;
}

std::vector<answer> exchangeAll(std::vector<connection>& connections,
                                const std::vector<std::string>& requests,
                                std::chrono::milliseconds patience) {
  const auto deadline = steady::now() + patience;
  // Answers keep the order of the requests, and there must be at least as many connections as
  // requests, since both are indexed alike.
  std::vector<answer> out(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (auto sent = connections[i].send(requests[i]); !sent) out[i].error = "send: " + sent.error();
  }
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // A failed send keeps its error and isn't read, as no reply would come and waiting would use
    // up the shared time.
    if (out[i].error.empty()) out[i] = readAnswer(connections[i], deadline);
  }
  return out;
}

answer exchange(connection& on, std::string_view request, std::chrono::milliseconds patience) {
  const auto deadline = steady::now() + patience;
  if (auto sent = on.send(request); !sent) return {.status = 0, .body = {}, .error = sent.error()};
  return readAnswer(on, deadline);
}

std::vector<answer> storm(std::uint16_t port, const std::vector<std::string>& requests,
                          std::chrono::milliseconds patience) {
  auto connections = openConnections(port, requests.size());
  if (!connections) {
    const answer none{.status = 0, .body = {}, .error = connections.error()};
    // The result still has one entry per request, each with the same error, so callers can index
    // or count it as usual.
    return std::vector<answer>(requests.size(), none);
  }
  return exchangeAll(*connections, requests, patience);
}

std::size_t countOf(const std::vector<answer>& answers, int status, std::string_view body) {
  return static_cast<std::size_t>(std::ranges::count_if(
      answers, [&](const answer& a) { return a.status == status && a.body == body; }));
}

std::string tally(const std::vector<answer>& answers) {
  std::map<std::string, int> seen;
  // The map sorts its keys, so equal results print alike: two 200s and one 502 give "200 x2; 502
  // x1; ".
  for (const answer& a : answers) ++seen[a.status ? std::to_string(a.status) : a.error];
  std::string out;
  for (const auto& [what, count] : seen) out += fmt::format("{} x{}; ", what, count);
  return out;
}

}  // namespace tarnwick::testsupport
