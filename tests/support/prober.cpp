/*
 * Probes a port from a background thread until finish() or the destructor stops it. run() repeats
 * round() with a short pause, and a round tries the probes in order and notes mismatches through
 * fail(). The thread writes seen_ without a lock, so finish() has to join it before copying the
 * result.
 */
#include "tests/support/prober.hpp"

#include <utility>

#include <fmt/format.h>

#include "tests/support/crowd.hpp"

namespace tarnwick::testsupport {

namespace {
using namespace std::chrono_literals;
constexpr auto probePause = 50ms;
constexpr std::size_t failuresShown = 10;
}  // namespace

prober::prober(std::uint16_t port, std::vector<probe> probes, std::chrono::milliseconds patience,
               std::string source)
    : port_(port),
      probes_(std::move(probes)),
      patience_(patience),
      source_(std::move(source)),
      runner_([this](std::stop_token stopping) { run(stopping); }) {}

prober::outcome prober::finish() {
  runner_.request_stop();
  // A second finish() finds nothing to join and returns the same outcome.
  if (runner_.joinable()) runner_.join();
  return seen_;
}

void prober::run(std::stop_token stopping) {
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
    // Either the connection shared by all rounds or one that closes at the end of this pass; the
    // code below treats both alike.
    std::optional<connection>& on = p.keptOpen ? keptOpen : fresh;
    if (!on) {
      auto opened = connection::openFrom(port_, source_, patience_);
      if (!opened) {
        fail(fmt::format("{}: {}", p.name, opened.error()));
        continue;
      }
      on.emplace(std::move(*opened));
    }
    const answer got = exchange(*on, p.request, patience_);
    if (got.status == p.status) continue;
    fail(fmt::format("{}: got {}", p.name, got.status ? std::to_string(got.status) : got.error));
    on.reset();  // a kept-open connection that failed is opened anew
  }
}

void prober::fail(std::string what) {
  ++seen_.failed;
  // Later failures only raise the count.
  if (seen_.firstFailures.size() < failuresShown) {
    seen_.firstFailures.push_back(fmt::format("round {}: {}", seen_.rounds, std::move(what)));
  }
}

}  // namespace tarnwick::testsupport
