/*
 * Builds raw HTTP requests and Kuma payloads, runs tarnwick as a child process on a loopback port,
 * and talks to it over many connections. Starting picks a port, spawns the child and waits until
 * it listens; from then on a reader thread collects its log until stop() kills the child and hands
 * the lines over. A storm opens its connections first, sends on them in order, then reads the
 * answers against one shared deadline. The prober repeats its requests on a thread of its own.
 * Failed exchanges come back as answers with status 0 and an error text, not as exceptions.
 */
#include "tests/soak/rig.hpp"
#include "tests/support/cpu.hpp"

#include "tests/support/listening.hpp"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace tarnwick::soak {

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testsupport::connection;
using testsupport::process;
using steady = std::chrono::steady_clock;

constexpr std::string_view appToken = "app-secret";
constexpr std::string_view userToken = "user-secret";
constexpr auto startLimit = 5s;
constexpr auto drainPoll = 50ms;
constexpr auto probePause = 50ms;
constexpr std::size_t failuresShown = 10;

// Takes a point in time, not a duration, so several reads can share one budget. Rounding up keeps
// a last fraction of a millisecond from becoming 0, and a deadline already past gives a wait of 0
// ms, not a negative one.
answer readAnswer(connection& from, steady::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now());
  auto got = from.readReply(testsupport::bodyRule::byHeaders, std::max(left, 0ms));
  if (!got) return {.status = 0, .body = {}, .error = got.error()};
  return {.status = got->status, .body = std::move(got->body), .error = {}};
}

}  // namespace

// ---- requests ----

std::string webhook(std::string_view monitor, std::int64_t status) {
  const json::object body{
      {"monitor",
       json::object{{"name", monitor}, {"url", "https://example.org/health"}, {"type", "http"}}},
      {"heartbeat", json::object{{"status", status}, {"time", eventTime}, {"msg", "checked"}}},
      {"msg", fmt::format("[{}] status {}", monitor, status)}};
  return json::serialize(body);
}

std::string testNotification() {
  return R"({"heartbeat":null,"monitor":null,"msg":"My Webhook Alert (1) Testing"})";
}

std::string postWebhook(std::string_view body) {
  // Content-Length counts bytes, which is what size() gives for a UTF-8 body.
  return fmt::format(
      "POST /webhook HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n{}",
      body.size(), body);
}

std::string get(std::string_view target) {
  // Without a Connection header, HTTP/1.1 keeps the connection open by default; a second
  // exchangeAll round and the kept-open probes depend on that.
  return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", target);
}

std::vector<std::string> monitorNames(std::size_t count, std::size_t from) {
  std::vector<std::string> out;
  // Count 2 from 5 gives "m0005" and "m0006". Four digits are a minimum width: from 10000 on,
  // names grow longer and no longer sort in the order made.
  for (std::size_t i = from; i < from + count; ++i) out.push_back(fmt::format("m{:04}", i));
  return out;
}

std::vector<std::string> webhooks(const std::vector<std::string>& monitors, std::int64_t status) {
  std::vector<std::string> out;
  for (const std::string& monitor : monitors) out.push_back(postWebhook(webhook(monitor, status)));
  return out;
}

// Carries the same eventTime that webhook() puts in the heartbeat, so the text can be compared
// whole with the follow-up stored in GLPI.
std::string recoveryNote(std::string_view monitor) {
  return fmt::format(
      "RECOVERY: monitor {} back UP at {}. Ticket auto-closing as solved with recovery evidence.",
      monitor, eventTime);
}

// ---- GLPI ----

standin::options standinOptions() {
  return {.appToken = std::string(appToken), .userToken = std::string(userToken)};
}

std::vector<std::string> glpiEnvironment(std::string_view baseURL) {
  return {fmt::format("GLPI_URL={}", baseURL), fmt::format("GLPI_APP_TOKEN={}", appToken),
          fmt::format("GLPI_USER_TOKEN={}", userToken)};
}

// ---- the process ----

std::expected<void, std::string> raiseOpenFileLimit(rlim_t needed) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return std::unexpected(fmt::format("getrlimit: {}", std::strerror(errno)));
  }
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= needed) return {};
  limit.rlim_cur = needed;
  // The soft limit may not exceed the hard one, so both go up in one call: soft 1024 and hard 4096
  // with 11324 needed become 11324 each. Without the privilege to raise the hard limit, setrlimit
  // fails and the error is returned.
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed) limit.rlim_max = needed;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return std::unexpected(
        fmt::format("setrlimit RLIMIT_NOFILE to {}: {}", needed, std::strerror(errno)));
  }
  return {};
}

std::optional<std::string> logMessage(const std::string& line) {
  // Checks the shape of the stamp, not its ranges: a month of 99 would pass. The whole line has to
  // match, so text before the stamp yields nullopt.
  static const std::regex stamped(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
  std::smatch match;
  if (!std::regex_match(line, match, stamped)) return std::nullopt;
  return match[1].str();
}

// The reader thread may run before this constructor returns, so the members it uses must be
// declared, and thereby built, before reader_.
tarnwickProcess::tarnwickProcess(std::uint16_t port, process child)
    : port_(port),
      child_(std::move(child)),
      reader_([this](std::stop_token stopping) { drain(stopping); }) {}

tarnwickProcess::~tarnwickProcess() {
  stop();
}

std::expected<std::unique_ptr<tarnwickProcess>, std::string> tarnwickProcess::start(
    const std::vector<std::string>& environment, cpus on) {
  if (on == cpus::one) return startOnOneCpu(environment);
  // A port lost to someone else before the bind costs one more try on another.
  auto started = startOnce(environment);
  // Any failure is retried, not just a lost port: at most three attempts in all, and the last
  // one's error is returned.
  for (int retry = 0; !started && retry < 2; ++retry) started = startOnce(environment);
  return started;
}

// A child inherits the CPU affinity of the thread that starts it (and so does the log reader
// started there, which does next to nothing).
std::expected<std::unique_ptr<tarnwickProcess>, std::string> tarnwickProcess::startOnOneCpu(
    const std::vector<std::string>& environment) {
  std::expected<std::unique_ptr<tarnwickProcess>, std::string> started =
      std::unexpected("not started");
  // The pinning happens on a thread that ends here, so the caller keeps its own affinity. The join
  // also makes `started` ready to read.
  std::jthread starter([&] {
    if (auto pinned = testsupport::pinToFirstUsableCpu(); !pinned) {
      started = std::unexpected(pinned.error());
      return;
    }
    // Passing cpus::all takes the ordinary path with its retries, still under the pin, instead of
    // coming back here.
    started = start(environment, cpus::all);
  });
  starter.join();
  return started;
}

std::expected<std::unique_ptr<tarnwickProcess>, std::string> tarnwickProcess::startOnce(
    std::vector<std::string> environment) {
  const std::uint16_t port = testsupport::freeLoopbackPort();
  environment.push_back(fmt::format("BRIDGE_LISTEN=127.0.0.1:{}", port));
  auto child = process::spawn(TARNWICK_BINARY, environment);
  if (!child) return std::unexpected(child.error());
  const auto first = child->readLine(startLimit);
  // The start line is consumed here, so it never reaches lines_.
  if (!first || logMessage(*first) != fmt::format("tarnwick listening on 127.0.0.1:{}", port)) {
    return std::unexpected("no start line, got: " + first.value_or("(nothing)"));
  }
  // The start line alone is not enough: the port must be seen listening under the child's pid. A
  // child that exits ends the wait early instead of using up the 5 seconds.
  const bool listening = eventually(
      [&] { return testsupport::listensOn(child->pid(), port) || child->wait(0ms).has_value(); },
      startLimit);
  // The wait also succeeds when the child has died, so its exit is checked again; what it still
  // wrote goes into the error.
  if (!listening || child->wait(0ms)) {
    std::string rest;
    for (const std::string& line : child->readRemainingLines(100ms)) rest += line + "\n";
    return std::unexpected("not listening: " + rest);
  }
  // The constructor is private, out of reach of make_unique.
  return std::unique_ptr<tarnwickProcess>(new tarnwickProcess(port, std::move(*child)));
}

void tarnwickProcess::drain(std::stop_token stopping) {
  while (!stopping.stop_requested()) {
    // The short wait bounds how long a stop request goes unnoticed. The lock is taken for the
    // append alone, not while waiting for a line.
    if (auto line = child_.readLine(drainPoll)) {
      const std::lock_guard lock(mu_);
      lines_.push_back(std::move(*line));
    }
  }
}

std::vector<std::string> tarnwickProcess::stop() {
  // A second call, such as the destructor's after a test has stopped the process, does nothing and
  // returns no lines.
  if (stopped_) return {};
  stopped_ = true;
  ::kill(child_.pid(), SIGKILL);
  // The reader must be joined before the rest of the pipe is read, or two threads would read from
  // child_ and lines could end up out of order. After the join, lines_ needs no lock.
  reader_.request_stop();
  reader_.join();
  // The reader is gone: what the process wrote before it died is still in the pipe.
  for (std::string& line : child_.readRemainingLines(startLimit)) lines_.push_back(line);
  child_.wait(startLimit);
  return std::exchange(lines_, {});
}

// ---- many connections ----

std::expected<std::vector<connection>, std::string> openConnections(std::uint16_t port,
                                                                    std::size_t count) {
  std::vector<connection> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto opened = connection::open(port);
    // All or nothing: one failure drops the connections opened so far and names the index that
    // failed.
    if (!opened) return std::unexpected(fmt::format("connection {}: {}", i, opened.error()));
    out.push_back(std::move(*opened));
  }
  return out;
}

std::vector<answer> exchangeAll(std::vector<connection>& connections,
                                const std::vector<std::string>& requests,
                                std::chrono::milliseconds patience) {
  // Set before the first send, so time spent sending counts too. With a patience of 60 s, if the
  // first answer takes 59 s, the others have about 1 s left.
  const auto deadline = steady::now() + patience;
  std::vector<answer> out(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (auto sent = connections[i].send(requests[i]); !sent) out[i].error = "send: " + sent.error();
  }
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // A failed send keeps its error and is not read from. out[i] belongs to requests[i], and there
    // must be at least as many connections as requests.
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
    // One answer per request even when nothing was sent, so callers can still index the result by
    // request.
    return std::vector<answer>(requests.size(), none);
  }
  return exchangeAll(*connections, requests, patience);
}

prober::prober(std::uint16_t port, std::vector<probe> probes, std::chrono::milliseconds patience)
    : port_(port),
      probes_(std::move(probes)),
      patience_(patience),
      runner_([this](std::stop_token stopping) { run(stopping); }) {}

prober::outcome prober::finish() {
  runner_.request_stop();
  // Once joined, seen_ has no other user and can be read without a lock. Calling finish() again
  // returns the same outcome.
  if (runner_.joinable()) runner_.join();
  return seen_;
}

void prober::run(std::stop_token stopping) {
  // Lives outside the loop so that it survives from round to round. Stopping is checked between
  // rounds, so finish() may wait for a round and the pause after it.
  std::optional<connection> keptOpen;
  while (!stopping.stop_requested()) {
    round(keptOpen);
    std::this_thread::sleep_for(probePause);
  }
}

void prober::round(std::optional<connection>& keptOpen) {
  ++seen_.rounds;
  for (const probe& p : probes_) {
    std::optional<connection> fresh;
    // All probes marked keptOpen share this one connection; a fresh one is closed at the end of
    // its iteration.
    std::optional<connection>& on = p.keptOpen ? keptOpen : fresh;
    if (!on) {
      auto opened = connection::open(port_, patience_);
      if (!opened) {
        fail(fmt::format("{}: {}", p.name, opened.error()));
        continue;
      }
      on.emplace(std::move(*opened));
    }
    const answer got = exchange(*on, p.request, patience_);
    // Just the status is compared, not the body.
    if (got.status == p.status) continue;
    fail(fmt::format("{}: got {}", p.name, got.status ? std::to_string(got.status) : got.error));
    on.reset();  // a kept-open connection that failed is opened anew
  }
}

void prober::fail(std::string what) {
  ++seen_.failed;
  if (seen_.firstFailures.size() < failuresShown) {
    seen_.firstFailures.push_back(fmt::format("round {}: {}", seen_.rounds, std::move(what)));
  }
}

std::size_t countOf(const std::vector<answer>& answers, int status, std::string_view body) {
  // Status and body must both match exactly: a 502 with another body is not counted.
  return static_cast<std::size_t>(std::ranges::count_if(
      answers, [&](const answer& a) { return a.status == status && a.body == body; }));
}

std::string tally(const std::vector<answer>& answers) {
  std::map<std::string, int> seen;
  // Three 200s and one 502 give "200 x3; 502 x1; ", ordered as text by the map.
  for (const answer& a : answers) ++seen[a.status ? std::to_string(a.status) : a.error];
  std::string out;
  for (const auto& [what, count] : seen) out += fmt::format("{} x{}; ", what, count);
  return out;
}

}  // namespace tarnwick::soak
