#pragma once
// What the load and fault tests share: tarnwick on a loopback port with its log drained while it
// runs, Kuma webhooks, and many connections spoken to at the same moment.

#include <sys/resource.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/standin/glpistandin.hpp"
#include "tests/support/process.hpp"
#include "tests/support/rawhttp.hpp"

namespace tarnwick::soak {

inline constexpr std::int64_t down = 0;
inline constexpr std::int64_t up = 1;
inline constexpr std::string_view eventTime = "2026-03-14 09:41:07.112";

// ---- requests ----

std::string webhook(std::string_view monitor, std::int64_t status);
// The payload of Kuma's Test button: no monitor named.
std::string testNotification();
std::string postWebhook(std::string_view body);
std::string get(std::string_view target);
// Distinct monitor names that sort in the order made: "m0000", "m0001", ...
std::vector<std::string> monitorNames(std::size_t count, std::size_t from = 0);
std::vector<std::string> webhooks(const std::vector<std::string>& monitors, std::int64_t status);

std::string recoveryNote(std::string_view monitor);

// ---- GLPI ----

standin::options standinOptions();
std::vector<std::string> glpiEnvironment(std::string_view baseURL);

// ---- the process ----

// Raises this process's open-file limit, which every child started later inherits, to at least
// `needed`; the hard limit too when it is lower and the process may.
std::expected<void, std::string> raiseOpenFileLimit(rlim_t needed);

// A log line's message, once its "YYYY/MM/DD HH:MM:SS " stamp is checked and cut off.
std::optional<std::string> logMessage(const std::string& line);

// tarnwick on a loopback port. Its standard error is read all the time it runs: a pipe nobody
// reads fills up after a few hundred lines, and the write then blocks the bridge.
class tarnwickProcess {
 public:
  // tarnwick runs an io thread per usable CPU. On one CPU, any request that held its io thread
  // while GLPI keeps it waiting would hold up every other request, so that is where it shows.
  enum class cpus { all, one };

  static std::expected<std::unique_ptr<tarnwickProcess>, std::string> start(
      const std::vector<std::string>& environment, cpus on = cpus::all);

  tarnwickProcess(const tarnwickProcess&) = delete;
  tarnwickProcess& operator=(const tarnwickProcess&) = delete;
  ~tarnwickProcess();

  std::uint16_t port() const { return port_; }

  // Kills the process and returns every line it wrote after the start line.
  std::vector<std::string> stop();

 private:
  tarnwickProcess(std::uint16_t port, testsupport::process child);
  static std::expected<std::unique_ptr<tarnwickProcess>, std::string> startOnce(
      std::vector<std::string> environment);
  static std::expected<std::unique_ptr<tarnwickProcess>, std::string> startOnOneCpu(
      const std::vector<std::string>& environment);
  void drain(std::stop_token stopping);

  std::uint16_t port_;
  testsupport::process child_;
  std::mutex mu_;  // guards lines_ while the reader runs
  std::vector<std::string> lines_;
  bool stopped_ = false;
  std::jthread reader_;  // last: it goes first, while everything it uses is still there
};

// ---- many connections ----

struct answer {
  int status = 0;  // 0: none came, see `error`
  std::string body;
  std::string error;
};

// `count` connections to the port, opened one after another.
std::expected<std::vector<testsupport::connection>, std::string> openConnections(std::uint16_t port,
                                                                                 std::size_t count);

// Sends requests[i] on connections[i], every one before the first answer is read, then reads
// the answers; those not in within `patience` of the start carry an error.
std::vector<answer> exchangeAll(std::vector<testsupport::connection>& connections,
                                const std::vector<std::string>& requests,
                                std::chrono::milliseconds patience);

// One request on a connection, its answer wanted within `patience`.
answer exchange(testsupport::connection& on, std::string_view request,
                std::chrono::milliseconds patience);

// Each request on a connection of its own, all of them in flight at once.
std::vector<answer> storm(std::uint16_t port, const std::vector<std::string>& requests,
                          std::chrono::milliseconds patience);

// How many of the answers came with `status` and `body`.
std::size_t countOf(const std::vector<answer>& answers, int status, std::string_view body = "");

// "200", "502", or the error, with how often each came, for a short failure message.
std::string tally(const std::vector<answer>& answers);

// Requests sent round after round while something else goes on, each answer wanted within
// `patience` and with its status.
struct probe {
  std::string name;
  std::string request;
  int status = 200;
  bool keptOpen = false;  // on one connection held for every round; else on a fresh one each time
};

class prober {
 public:
  struct outcome {
    std::size_t rounds = 0;
    std::size_t failed = 0;
    std::vector<std::string> firstFailures;  // a few, to show what went wrong
  };

  prober(std::uint16_t port, std::vector<probe> probes, std::chrono::milliseconds patience);
  prober(const prober&) = delete;
  prober& operator=(const prober&) = delete;
  ~prober() = default;

  // Stops probing once the round under way is over.
  outcome finish();

 private:
  void run(std::stop_token stopping);
  void round(std::optional<testsupport::connection>& keptOpen);
  void fail(std::string what);

  std::uint16_t port_;
  std::vector<probe> probes_;
  std::chrono::milliseconds patience_;
  outcome seen_{};
  std::jthread runner_;  // last: it goes first, while everything it uses is still there
};

template <class Condition>
bool eventually(Condition done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace tarnwick::soak
