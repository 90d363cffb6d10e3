/*
 * Runs a crowd of client connections as helper processes and gathers their reports. start() splits
 * the plan among helpers and waits for each to print "ready"; finish() sends them SIGTERM, parses
 * the one summary line each prints, and adds the numbers up. The helpers' standard output is thus
 * a small protocol, "ready" first and the summary second, so finish() belongs after a successful
 * start().
 */
#include "tests/support/attackcrowd.hpp"

#include <signal.h>

#include <algorithm>
#include <charconv>
#include <sstream>

#include <fmt/format.h>

namespace tarnwick::testsupport {

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// Connections a helper holds at most: well below the open-file limit it raises itself to.
constexpr std::size_t perHelper = 10000;
constexpr auto endPatience = 30s;

std::vector<std::string> argumentsFor(const crowdPlan& plan, std::size_t count) {
  std::string sources;
  for (const std::string& s : plan.sources) sources += (sources.empty() ? "" : ",") + s;
  std::vector<std::string> out = {"--port",     std::to_string(plan.port),
                                  "--kind",     plan.kind,
                                  "--count",    std::to_string(count),
                                  "--from",     sources,
                                  "--every-ms", std::to_string(plan.every.count()),
                                  "--seconds",  "600"};
  if (!plan.hiddenDown.empty()) {
    out.push_back("--hidden-down");
    out.push_back(plan.hiddenDown);
  }
  return out;
}

// Finds the first "name=" in the line and reads the digits after it, stopping at the first other
// character: "open_at_end=12 answers=" gives 12. A missing name or a value that isn't a number
// gives 0, not an error.
std::size_t numberAfter(const std::string& line, std::string_view name) {
  const std::size_t at = line.find(fmt::format("{}=", name));
  std::size_t value = 0;
  if (at == std::string::npos) return value;
  const char* from = line.data() + at + name.size() + 1;
  std::from_chars(from, line.data() + line.size(), value);
  return value;
}

// "reopened=N connect_failures=N open_at_end=N answers=400:N,200:N"
std::expected<crowdSeen, std::string> summaryOf(const std::string& line) {
  if (!line.starts_with("reopened=")) return std::unexpected("not a summary: " + line);
  crowdSeen seen{.reopened = numberAfter(line, "reopened"),
                 .connectFailures = numberAfter(line, "connect_failures"),
                 .openAtEnd = numberAfter(line, "open_at_end"),
                 .answers = {}};
  // The 8 is the length of "answers=". From "400:3,200:1" the loop records 3 under 400 and 1 under
  // 200; an empty list records nothing, and a piece without a colon is skipped.
  std::istringstream answers(line.substr(line.find("answers=") + 8));
  std::string pair;
  while (std::getline(answers, pair, ',')) {
    int status = 0;
    std::size_t n = 0;
    const std::size_t colon = pair.find(':');
    if (colon == std::string::npos) continue;
    std::from_chars(pair.data(), pair.data() + colon, status);
    std::from_chars(pair.data() + colon + 1, pair.data() + pair.size(), n);
    seen.answers[status] += n;
  }
  return seen;
}

}  // namespace

std::expected<attackCrowd, std::string> attackCrowd::start(const crowdPlan& plan,
                                                           std::chrono::milliseconds patience) {
  std::vector<process> helpers;
  // A count of 25000 starts helpers of 10000, 10000 and 5000 connections; a count of 0 starts
  // none.
  for (std::size_t left = plan.count; left > 0;) {
    const std::size_t part = std::min(left, perHelper);
    auto helper = process::spawn(ATTACK_CROWD_BINARY, argumentsFor(plan, part), {});
    if (!helper) return std::unexpected(helper.error());
    helpers.push_back(std::move(*helper));
    left -= part;
  }
  // One deadline covers all helpers, so waiting for an early one uses up the time of those after
  // it. Once it has passed, the wait is clamped to 0ms rather than going negative.
  const auto deadline = steady::now() + patience;
  for (process& helper : helpers) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
    const auto said = helper.readLine(std::max(left, 0ms));
    if (said != "ready") {
      return std::unexpected(fmt::format("attack-crowd ({} {}) did not begin: {}", plan.count,
                                         plan.kind, said.value_or("(nothing)")));
    }
  }
  return attackCrowd(std::move(helpers));
}

std::expected<crowdSeen, std::string> attackCrowd::finish() {
  // Every helper is signalled before the first summary is read, so they wind down side by side
  // instead of one after another.
  for (process& helper : helpers_) ::kill(helper.pid(), SIGTERM);
  crowdSeen total;
  for (process& helper : helpers_) {
    const auto line = helper.readLine(endPatience);
    const auto seen = summaryOf(line.value_or("(nothing)"));
    if (!seen) return std::unexpected("attack-crowd: " + seen.error());
    total.reopened += seen->reopened;
    total.connectFailures += seen->connectFailures;
    total.openAtEnd += seen->openAtEnd;
    // Counts for the same status add up across helpers, while a status new to the total starts
    // from 0.
    for (const auto& [status, n] : seen->answers) total.answers[status] += n;
    helper.wait(endPatience);
  }
  return total;
}

}  // namespace tarnwick::testsupport
