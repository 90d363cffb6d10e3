// Downs of many distinct monitors. `burst` sends N of them at once, one connection each, and
// says how long each waited for its answer (and, asked, how many store commits they took), then
// how long GLPI took to hold every ticket; unnamed, the same burst is answered by the front
// alone. `fill` sends N in rounds over a few connections, each answered as expected: a state
// file full of work left, for the start-up and size figures.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/kumaevent.hpp"
#include "bench/loopback.hpp"
#include "bench/standinclient.hpp"
#include "bench/tool.hpp"

namespace tarnwick::bench {

namespace {

constexpr auto ticketPollInterval = std::chrono::milliseconds(250);
// Time enough for tarnwick to accept every connection of a burst before the requests go out.
constexpr auto acceptTime = std::chrono::milliseconds(200);

struct downSettings {
  std::uint16_t port = 0;
  long long count = 0;
  std::string fixture;
  int expect = 0;  // the status every answer must have
  std::string prefix;
  std::int64_t patienceNanos = 0;
};

std::expected<downSettings, std::string> downSettingsFrom(const flags& given) {
  const auto port = given.number("port");
  const auto count = given.number("count");
  const auto fixture = given.text("fixture");
  const auto expect = given.number("expect");
  const auto patience = given.numberOr("patience-seconds", 300);
  for (const auto* failed : {&port, &count, &expect, &patience}) {
    if (!*failed) return std::unexpected(failed->error());
  }
  if (!fixture) return std::unexpected(fixture.error());
  if (*count < 1) return std::unexpected("--count: at least 1");
  const auto prefix = given.values.contains("prefix") ? *given.text("prefix") : "bench-monitor";
  return downSettings{.port = static_cast<std::uint16_t>(*port),
                      .count = *count,
                      .fixture = *fixture,
                      .expect = static_cast<int>(*expect),
                      .prefix = prefix,
                      .patienceNanos = *patience * 1'000'000'000};
}

std::function<std::string(long long)> namedBy(const std::string& prefix) {
  return [prefix](long long i) { return fmt::format("{}-{:05}", prefix, i); };
}

std::expected<void, std::string> allAnswered(const std::vector<reply>& replies, int expect) {
  std::map<int, std::size_t> byStatus;
  for (const reply& r : replies) ++byStatus[r.status];
  if (byStatus.size() == 1 && byStatus.contains(expect)) return {};
  std::string seen;
  for (const auto& [status, n] : byStatus) seen += fmt::format(" {}x{}", n, status);
  return std::unexpected(fmt::format("answers other than {}:{}", expect, seen));
}

// The nearest-rank percentile of sorted values.
double percentile(const std::vector<double>& sorted, double p) {
  const auto rank =
      static_cast<std::size_t>(std::ceil(p / 100 * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

// Polls the stand-in until it holds a ticket for every monitor; the seconds since `since`.
std::expected<double, std::string> awaitTickets(connection& control,
                                                const std::set<std::string>& wanted,
                                                std::int64_t since, std::int64_t patienceNanos) {
  for (;;) {
    auto tally = readTickets(control);
    if (!tally) return std::unexpected(tally.error());
    const std::int64_t now = monotonicNanos();
    if (tally->total >= wanted.size()) {
      if (tally->names != wanted || tally->total != wanted.size()) {
        return std::unexpected(
            fmt::format("the stand-in holds {} tickets, not one per monitor", tally->total));
      }
      return secondsBetween(since, now);
    }
    if (now - since > patienceNanos) {
      return std::unexpected(
          fmt::format("{} of {} tickets made at the deadline", tally->total, wanted.size()));
    }
    std::this_thread::sleep_for(ticketPollInterval);
  }
}

// What tarnwick's /metrics says of its store commits so far.
struct commitTally {
  double count = 0;
  double seconds = 0;
};

std::expected<double, std::string> sampleOf(std::string_view exposition, std::string_view name) {
  for (std::size_t at = 0; at < exposition.size();) {
    const std::size_t end = std::min(exposition.find('\n', at), exposition.size());
    const std::string_view line = exposition.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ' ') {
      continue;
    }
    const std::string_view digits = line.substr(name.size() + 1);
    double value = 0;
    if (std::from_chars(digits.data(), digits.data() + digits.size(), value).ec != std::errc{}) {
      return std::unexpected(fmt::format("metrics: {} is not a number", line));
    }
    return value;
  }
  return std::unexpected(fmt::format("metrics: no {}", name));
}

std::expected<commitTally, std::string> readCommits(std::uint16_t metricsPort) {
  auto metrics = connection::open(metricsPort);
  if (!metrics) return std::unexpected(metrics.error());
  auto answer = metrics->exchange(httpRequest("GET", "/metrics"));
  if (!answer) return std::unexpected(answer.error());
  if (answer->status != 200) {
    return std::unexpected(fmt::format("GET /metrics answered {}", answer->status));
  }
  const auto count = sampleOf(answer->body, "tarnwick_store_commit_duration_seconds_count");
  const auto seconds = sampleOf(answer->body, "tarnwick_store_commit_duration_seconds_sum");
  if (!count || !seconds) return std::unexpected(count ? seconds.error() : count.error());
  return commitTally{*count, *seconds};
}

}  // namespace

std::expected<void, std::string> burst(const flags& given) {
  const auto settings = downSettingsFrom(given);
  if (!settings) return std::unexpected(settings.error());
  // --unnamed 1: every monitor named "", which tarnwick answers 202 from the front alone, with
  // no record and no ticket: what the front costs of the answer time.
  const bool unnamed = given.numberOr("unnamed", 0).value_or(0) != 0;
  const bool awaitMade = !unnamed && given.numberOr("tickets", 1).value_or(1) != 0;
  const auto name = unnamed ? [](long long) { return std::string(); } : namedBy(settings->prefix);
  const auto downs = webhookRequests(settings->fixture, settings->count, name);
  if (!downs) return std::unexpected(downs.error());
  std::optional<connection> control;
  standinStats before;
  if (awaitMade) {
    const auto standinPort = given.number("standin-port");
    if (!standinPort) return std::unexpected(standinPort.error());
    auto opened = connection::open(static_cast<std::uint16_t>(*standinPort));
    if (!opened) return std::unexpected(opened.error());
    control = std::move(*opened);
  }
  // --metrics-port M: how many commits the burst took, and how long they took in all.
  const auto metricsPort = given.numberOr("metrics-port", 0);
  if (!metricsPort) return std::unexpected(metricsPort.error());
  auto sockets = connectMany(settings->port, settings->count);
  if (!sockets) return std::unexpected(sockets.error());
  for (const descriptor& socket : *sockets) {
    if (auto stamped = stampArrivals(socket); !stamped) return std::unexpected(stamped.error());
  }
  // Each answer is timed from its own send; the accepts are left out of it.
  std::this_thread::sleep_for(acceptTime);
  if (control) {
    auto stats = readStats(*control);
    if (!stats) return std::unexpected(stats.error());
    before = *stats;
  }
  commitTally commitsBefore;
  if (*metricsPort != 0) {
    auto read = readCommits(static_cast<std::uint16_t>(*metricsPort));
    if (!read) return std::unexpected(read.error());
    commitsBefore = *read;
  }

  const std::int64_t start = monotonicNanos();
  const auto replies = exchangeAll(*sockets, *downs, start + settings->patienceNanos);
  if (!replies) return std::unexpected(replies.error());
  if (auto ok = allAnswered(*replies, settings->expect); !ok) return ok;
  std::vector<double> waited;
  std::int64_t lastSent = start;
  std::int64_t lastArrived = start;
  for (const reply& r : *replies) {
    waited.push_back(secondsBetween(r.sentNanos, r.arrivedNanos) * 1e3);
    lastSent = std::max(lastSent, r.sentNanos);
    lastArrived = std::max(lastArrived, r.arrivedNanos);
  }
  std::ranges::sort(waited);
  fmt::print("answers={}\n", waited.size());
  for (const auto& [label, p] :
       {std::pair{"p10", 10.0}, {"p50", 50.0}, {"p90", 90.0}, {"p99", 99.0}}) {
    fmt::print("answer_{}_ms={:.3f}\n", label, percentile(waited, p));
  }
  fmt::print("answer_min_ms={:.3f}\nanswer_max_ms={:.3f}\n", waited.front(), waited.back());
  fmt::print("sending_seconds={:.4f}\n", secondsBetween(start, lastSent));
  fmt::print("answered_seconds={:.4f}\n", secondsBetween(start, lastArrived));
  if (*metricsPort != 0) {
    auto after = readCommits(static_cast<std::uint16_t>(*metricsPort));
    if (!after) return std::unexpected(after.error());
    fmt::print("commits={:.0f}\ncommit_seconds={:.4f}\n", after->count - commitsBefore.count,
               after->seconds - commitsBefore.seconds);
  }
  // bench/run may start its next part once this line is out; the tickets are still to come.
  fmt::print("answers_done=1\n");
  std::fflush(stdout);

  if (!awaitMade) return {};
  std::set<std::string> wanted;
  for (long long i = 0; i < settings->count; ++i) wanted.insert("[kuma] " + name(i));
  const auto made = awaitTickets(*control, wanted, start, settings->patienceNanos);
  if (!made) return std::unexpected(made.error());
  const auto after = readStats(*control);
  if (!after) return std::unexpected(after.error());
  fmt::print("last_ticket_seconds={:.3f}\n", *made);
  fmt::print("glpi_requests={}\n", after->requests - before.requests);
  fmt::print("glpi_connections={}\n", after->connections - before.connections);
  return {};
}

std::expected<void, std::string> fill(const flags& given) {
  const auto settings = downSettingsFrom(given);
  if (!settings) return std::unexpected(settings.error());
  const auto connections = given.numberOr("connections", 100);
  if (!connections) return std::unexpected(connections.error());
  const auto downs = webhookRequests(settings->fixture, settings->count, namedBy(settings->prefix));
  if (!downs) return std::unexpected(downs.error());
  auto sockets = connectMany(settings->port, std::max(1LL, *connections));
  if (!sockets) return std::unexpected(sockets.error());
  const std::int64_t start = monotonicNanos();
  for (std::size_t at = 0; at < downs->size(); at += sockets->size()) {
    const std::size_t n = std::min(sockets->size(), downs->size() - at);
    const auto replies = exchangeAll(std::span(*sockets).first(n), std::span(*downs).subspan(at, n),
                                     monotonicNanos() + settings->patienceNanos);
    if (!replies) return std::unexpected(fmt::format("after {} sent: {}", at, replies.error()));
    if (auto ok = allAnswered(*replies, settings->expect); !ok) return ok;
  }
  fmt::print("filled={}\nfill_seconds={:.3f}\n", downs->size(),
             secondsBetween(start, monotonicNanos()));
  return {};
}

}  // namespace tarnwick::bench
