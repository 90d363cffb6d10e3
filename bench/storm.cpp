// The incident storm: N monitors go down at once, then all come up again, against the GLPI
// stand-in answering each request after a fixed latency. What counts is how long the downs
// take next to their serial lower bound, how many connections they cost GLPI, and that every
// incident ends as exactly one solved ticket with one follow-up.

#include <algorithm>
#include <chrono>
#include <map>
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

constexpr auto ticketPollInterval = std::chrono::milliseconds(20);
constexpr auto settleTime = std::chrono::milliseconds(200);

std::string monitorName(long long i) {
  return fmt::format("storm-monitor-{:03}", i);
}

// When the answers came, in the order they came: answer i should come about i incidents'
// worth of GLPI time after the first, not all of them together at the end.
void printAnswerPositions(std::string_view what, const std::vector<reply>& replies,
                          std::int64_t start) {
  std::vector<std::int64_t> arrived;
  for (const reply& r : replies) arrived.push_back(r.arrivedNanos - start);
  std::ranges::sort(arrived);
  if (arrived.empty()) return;
  for (const int percent : {0, 10, 25, 50, 75, 90, 100}) {
    const std::size_t at = (arrived.size() - 1) * static_cast<std::size_t>(percent) / 100;
    fmt::print("{}_answer_{}_at_{}pct_seconds={:.4f}\n", what, at + 1, percent,
               static_cast<double>(arrived[at]) / 1e9);
  }
}

// Sends one webhook on every connection at once; the seconds until the last reply is in.
std::expected<double, std::string> wave(std::string_view what, std::span<const descriptor> sockets,
                                        std::span<const std::string> requests,
                                        std::int64_t patienceNanos) {
  const std::int64_t start = monotonicNanos();
  auto replies = exchangeAll(sockets, requests, start + patienceNanos);
  const std::int64_t end = monotonicNanos();
  if (replies) printAnswerPositions(what, *replies, start);
  if (!replies) return std::unexpected(fmt::format("{}: {}", what, replies.error()));
  std::map<int, std::size_t> byStatus;
  for (const reply& r : *replies) ++byStatus[r.status];
  if (byStatus.size() != 1 || !byStatus.contains(200)) {
    std::string seen;
    for (const auto& [status, n] : byStatus) seen += fmt::format(" {}x{}", n, status);
    return std::unexpected(fmt::format("{}: replies other than 200:{}", what, seen));
  }
  return secondsBetween(start, end);
}

// Polls the stand-in until every ticket is solved; the seconds since `since`.
std::expected<double, std::string> awaitRecoveries(connection& control, std::size_t count,
                                                   std::int64_t since, std::int64_t patienceNanos) {
  for (;;) {
    auto tally = readTickets(control);
    if (!tally) return std::unexpected(tally.error());
    const std::int64_t now = monotonicNanos();
    if (tally->solved >= count) return secondsBetween(since, now);
    if (now - since > patienceNanos) {
      return std::unexpected(
          fmt::format("recoveries: {} of {} tickets solved at the deadline", tally->solved, count));
    }
    std::this_thread::sleep_for(ticketPollInterval);
  }
}

std::expected<void, std::string> verifyTickets(connection& control, long long count) {
  std::this_thread::sleep_for(settleTime);
  auto tally = readTickets(control);
  if (!tally) return std::unexpected(tally.error());
  std::set<std::string> wanted;
  for (long long i = 0; i < count; ++i) wanted.insert("[kuma] " + monitorName(i));
  const auto n = static_cast<std::size_t>(count);
  fmt::print("tickets={}\nsolved={}\nwith_one_followup={}\n", tally->total, tally->solved,
             tally->withOneFollowup);
  if (tally->total != n || tally->solved != n || tally->withOneFollowup != n ||
      tally->names != wanted) {
    return std::unexpected(fmt::format(
        "the stand-in holds {} tickets ({} solved, {} with exactly one follow-up, names {}); "
        "wanted {} solved tickets, one per monitor, each with one follow-up",
        tally->total, tally->solved, tally->withOneFollowup,
        tally->names == wanted ? "as sent" : "not as sent", n));
  }
  return {};
}

struct stormSettings {
  std::uint16_t port = 0;
  std::uint16_t standinPort = 0;
  long long count = 0;
  std::string downFixture;
  std::string upFixture;
  std::int64_t patienceNanos = 0;
};

std::expected<stormSettings, std::string> settingsFrom(const flags& given) {
  const auto port = given.number("port");
  const auto standinPort = given.number("standin-port");
  const auto count = given.number("count");
  const auto down = given.text("down-fixture");
  const auto up = given.text("up-fixture");
  const auto patience = given.numberOr("patience-seconds", 120);
  for (const auto* failed : {&port, &standinPort, &count, &patience}) {
    if (!*failed) return std::unexpected(failed->error());
  }
  if (!down || !up) return std::unexpected(down ? up.error() : down.error());
  return stormSettings{static_cast<std::uint16_t>(*port),
                       static_cast<std::uint16_t>(*standinPort),
                       *count,
                       *down,
                       *up,
                       *patience * 1'000'000'000};
}

}  // namespace

std::expected<void, std::string> storm(const flags& given) {
  const auto settings = settingsFrom(given);
  if (!settings) return std::unexpected(settings.error());
  const auto downs = webhookRequests(settings->downFixture, settings->count, monitorName);
  const auto ups = webhookRequests(settings->upFixture, settings->count, monitorName);
  if (!downs || !ups) return std::unexpected(downs ? ups.error() : downs.error());
  auto control = connection::open(settings->standinPort);
  if (!control) return std::unexpected(control.error());
  auto sockets = connectMany(settings->port, settings->count);
  if (!sockets) return std::unexpected(sockets.error());

  // One kept-open control connection asks both times, so it adds nothing to the difference.
  const auto before = readStats(*control);
  if (!before) return std::unexpected(before.error());
  const auto downSeconds = wave("downs", *sockets, *downs, settings->patienceNanos);
  if (!downSeconds) return std::unexpected(downSeconds.error());
  const auto after = readStats(*control);
  if (!after) return std::unexpected(after.error());
  fmt::print("downs_seconds={:.4f}\n", *downSeconds);
  fmt::print("downs_glpi_connections={}\n", after->connections - before->connections);
  fmt::print("downs_glpi_requests={}\n", after->requests - before->requests);

  const std::int64_t upsSent = monotonicNanos();
  const auto upSeconds = wave("ups", *sockets, *ups, settings->patienceNanos);
  if (!upSeconds) return std::unexpected(upSeconds.error());
  fmt::print("ups_answered_seconds={:.4f}\n", *upSeconds);
  const auto recovered = awaitRecoveries(*control, static_cast<std::size_t>(settings->count),
                                         upsSent, settings->patienceNanos);
  if (!recovered) return std::unexpected(recovered.error());
  fmt::print("recovered_seconds={:.4f}\n", *recovered);
  std::fflush(stdout);
  return verifyTickets(*control, settings->count);
}

}  // namespace tarnwick::bench
