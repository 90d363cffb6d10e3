/*
 * Keeps a started tarnwick running while a background thread moves its log lines into a list
 * shared under a mutex. The state sits on the heap, so its address, which the thread holds, stays
 * the same when the owner is moved. Stopping kills the child, ends the thread and then collects
 * what is left in the pipe; destruction and move assignment go through the same stop.
 */
#include "tests/support/tarnwickprocess.hpp"

#include <signal.h>

#include <mutex>
#include <thread>
#include <utility>

namespace tarnwick::testsupport {

namespace {
using namespace std::chrono_literals;
// The longest one read waits, and so roughly how long a stop request can go unnoticed.
constexpr auto drainPoll = 50ms;
}  // namespace

struct tarnwickProcess::running {
  std::uint16_t port;
  std::uint16_t metricsPort;
  process child;
  std::chrono::milliseconds stopLimit;
  mutable std::mutex mu;  // guards lines while the reader runs
  std::vector<std::string> lines{};
  bool stopped = false;
  std::jthread reader{};  // last: it goes first, while everything it uses is still there

  running(listeningProcess started, std::chrono::milliseconds limit)
      : port(started.port),
        metricsPort(started.metricsPort),
        child(std::move(started.child)),
        stopLimit(limit) {
    // Started in the body, when all members are constructed, because drain uses them at once.
    reader = std::jthread([this](std::stop_token stopping) { drain(stopping); });
  }

  void drain(std::stop_token stopping) {
    while (!stopping.stop_requested() && !child.standardErrorEnded()) {
      // The read waits without the lock, so a caller of lines() is held up by no more than one
      // push.
      if (auto line = child.readLine(drainPoll)) {
        const std::lock_guard lock(mu);
        lines.push_back(std::move(*line));
      }
    }
  }

  std::vector<std::string> stop() {
    // The destructor calls this again after a test's own stop(); the second call must not signal
    // the pid or join the thread, and just returns the kept lines.
    if (stopped) return lines;
    stopped = true;
    // One that ended by itself is reaped already: its pid may be someone else's by now.
    if (!child.wait(0ms)) ::kill(child.pid(), SIGKILL);
    reader.request_stop();
    reader.join();
    // The reader is gone: what the process wrote before it died is still in the pipe.
    for (std::string& line : child.readRemainingLines(stopLimit)) lines.push_back(std::move(line));
    child.wait(stopLimit);
    return lines;
  }
};

std::expected<tarnwickProcess, std::string> tarnwickProcess::start(
    const std::vector<std::string>& environment, const startOptions& options) {
  auto started = startListening(environment, options);
  if (!started) return std::unexpected(started.error());
  return tarnwickProcess(std::make_unique<running>(std::move(*started), options.startLimit));
}

tarnwickProcess::tarnwickProcess(std::unique_ptr<running> state) : running_(std::move(state)) {}

tarnwickProcess::tarnwickProcess(tarnwickProcess&& other) noexcept = default;

// A defaulted assignment would drop the old state without going through stop().
tarnwickProcess& tarnwickProcess::operator=(tarnwickProcess&& other) noexcept {
  if (this != &other) {
    if (running_) running_->stop();
    running_ = std::move(other.running_);
  }
  return *this;
}

tarnwickProcess::~tarnwickProcess() {
  if (running_) running_->stop();
}

// Needs an object that has not been moved from, as do the other calls that use running_ unchecked:
// a move leaves it null.
std::uint16_t tarnwickProcess::port() const {
  return running_->port;
}

std::uint16_t tarnwickProcess::metricsPort() const {
  return running_->metricsPort;
}

pid_t tarnwickProcess::pid() const {
  return running_->child.pid();
}

std::expected<reply, std::string> tarnwickProcess::send(std::string_view bytes,
                                                        std::chrono::milliseconds patience) const {
  return roundTrip(running_->port, bytes, patience);
}

std::vector<std::string> tarnwickProcess::lines() const {
  const std::lock_guard lock(running_->mu);
  return running_->lines;
}

std::optional<int> tarnwickProcess::wait(std::chrono::milliseconds patience) {
  return running_->child.wait(patience);
}

std::vector<std::string> tarnwickProcess::stop() {
  return running_->stop();
}

}  // namespace tarnwick::testsupport
