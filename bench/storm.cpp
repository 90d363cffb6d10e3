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
#include <boost/json/parse.hpp>

#include "bench/kumaevent.hpp"
#include "bench/loopback.hpp"
#include "bench/tool.hpp"

namespace tarnwick::bench {

namespace {

constexpr long long solvedStatus = 5;
constexpr auto ticketPollInterval = std::chrono::milliseconds(20);
constexpr auto settleTime = std::chrono::milliseconds(200);

struct standinStats {
  long long connections = 0;
  long long requests = 0;
};

struct ticketTally {
  std::size_t total = 0;
  std::size_t solved = 0;
  std::size_t withOneFollowup = 0;
  std::set<std::string> names;
};

std::string monitorName(long long i) {
  return fmt::format("storm-monitor-{:03}", i);
}

std::expected<boost::json::value, std::string> getJson(connection& control,
                                                       std::string_view target) {
  auto answer = control.exchange(httpRequest("GET", target));
  if (!answer) return std::unexpected(answer.error());
  if (answer->status != 200) {
    return std::unexpected(fmt::format("GET {} answered {}", target, answer->status));
  }
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(answer->body, ec);
  if (ec) return std::unexpected(fmt::format("GET {}: {}", target, ec.message()));
  return parsed;
}

long long numberIn(const boost::json::object& in, std::string_view key) {
  const boost::json::value* found = in.if_contains(key);
  return found && found->is_int64() ? found->get_int64() : -1;
}

std::expected<standinStats, std::string> readStats(connection& control) {
  auto stats = getJson(control, "/_standin/stats");
  if (!stats) return std::unexpected(stats.error());
  const boost::json::object* fields = stats->if_object();
  if (!fields) return std::unexpected("stats: not an object");
  return standinStats{numberIn(*fields, "connections"), numberIn(*fields, "requests")};
}

std::expected<ticketTally, std::string> readTickets(connection& control) {
  auto tickets = getJson(control, "/_standin/tickets");
  if (!tickets) return std::unexpected(tickets.error());
  const boost::json::array* list = tickets->if_array();
  if (!list) return std::unexpected("tickets: not an array");
  ticketTally tally;
  for (const boost::json::value& entry : *list) {
    const boost::json::object* t = entry.if_object();
    if (!t) return std::unexpected("tickets: an entry is not an object");
    ++tally.total;
    if (numberIn(*t, "status") == solvedStatus) ++tally.solved;
    const boost::json::value* notes = t->if_contains("followups");
    if (notes && notes->is_array() && notes->get_array().size() == 1) ++tally.withOneFollowup;
    const boost::json::value* name = t->if_contains("name");
    if (name && name->is_string()) tally.names.emplace(name->get_string());
  }
  return tally;
}

std::expected<std::vector<std::string>, std::string> webhookRequests(const std::string& fixture,
                                                                     long long count) {
  const auto parsed = readJsonFile(fixture);
  if (!parsed) return std::unexpected(parsed.error());
  std::vector<std::string> requests;
  for (long long i = 0; i < count; ++i) {
    auto body = kumaBody(*parsed, monitorName(i), 1000 + i);
    if (!body) return std::unexpected(body.error());
    requests.push_back(httpRequest("POST", "/webhook", *body));
  }
  return requests;
}

std::expected<std::vector<descriptor>, std::string> openConnections(std::uint16_t port,
                                                                    long long count) {
  std::vector<descriptor> sockets;
  for (long long i = 0; i < count; ++i) {
    auto socket = connectLoopback(port, true);
    if (!socket) return std::unexpected(socket.error());
    if (auto ok = makeNonBlocking(*socket); !ok) return std::unexpected(ok.error());
    sockets.push_back(std::move(*socket));
  }
  return sockets;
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
  const auto downs = webhookRequests(settings->downFixture, settings->count);
  const auto ups = webhookRequests(settings->upFixture, settings->count);
  if (!downs || !ups) return std::unexpected(downs ? ups.error() : downs.error());
  auto control = connection::open(settings->standinPort);
  if (!control) return std::unexpected(control.error());
  auto sockets = openConnections(settings->port, settings->count);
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
