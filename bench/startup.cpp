// Start-up time: from posix_spawn to the first 200 on /healthz, by CLOCK_MONOTONIC. The helper
// polls from its own CPUs in a tight loop, so the poll steals no time from the server starting.
// With a state file, every run starts from the same copy of it, so each takes up the same
// records.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "bench/loopback.hpp"
#include "bench/tool.hpp"

extern char** environ;

namespace tarnwick::bench {

namespace {

constexpr std::int64_t startPatienceNanos = 30'000'000'000;
constexpr std::int64_t replyPatienceNanos = 2'000'000'000;
constexpr int maxPortsTaken = 5;

// "0,1" or "2-5,7", as taskset -c takes it.
std::expected<cpu_set_t, std::string> cpuList(std::string_view list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (std::string_view rest = list; !rest.empty();) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const std::size_t dash = item.find('-');
    int first = 0;
    int last = 0;
    const std::string_view lastText = dash == std::string_view::npos ? item : item.substr(dash + 1);
    const bool ok =
        std::from_chars(item.data(), item.data() + item.size(), first).ec == std::errc{} &&
        std::from_chars(lastText.data(), lastText.data() + lastText.size(), last).ec == std::errc{};
    if (!ok || first < 0 || last < first || last >= CPU_SETSIZE) {
      return std::unexpected(fmt::format("bad CPU list {}", list));
    }
    for (int cpu = first; cpu <= last; ++cpu) CPU_SET(cpu, &set);
  }
  return set;
}

// The child of the run under way, for the stop signals: a helper ended by its time limit or by
// ctrl-C ends the child too, instead of leaving it behind.
std::atomic<pid_t> running{-1};
static_assert(std::atomic<pid_t>::is_always_lock_free);

extern "C" void endRunning(int signal) {
  const pid_t pid = running.load();
  if (pid > 0) kill(pid, SIGKILL);
  _exit(128 + signal);
}

constexpr int stopSignals[] = {SIGTERM, SIGINT, SIGHUP};

void endChildOnStop() {
  struct sigaction on {};
  on.sa_handler = endRunning;
  sigemptyset(&on.sa_mask);
  for (const int signal : stopSignals) sigaction(signal, &on, nullptr);
}

// The process started for one run; ended and reaped with the run.
struct spawned {
  pid_t pid = -1;
  spawned() = default;
  spawned(const spawned&) = delete;
  spawned& operator=(const spawned&) = delete;
  ~spawned() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    running.store(-1);
  }
};

// The helper's environment for the child, with its listen address and (given one) its state file.
std::vector<std::string> childEnvironment(std::uint16_t port, const std::string& state) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view setting(*entry);
    if (setting.starts_with("BRIDGE_LISTEN=") || setting.starts_with("BRIDGE_STATE=")) continue;
    env.emplace_back(setting);
  }
  env.push_back(fmt::format("BRIDGE_LISTEN=127.0.0.1:{}", port));
  if (!state.empty()) env.push_back("BRIDGE_STATE=" + state);
  return env;
}

// The state file as the template holds it, with no WAL or shared memory of an earlier run.
std::expected<void, std::string> freshState(const std::string& from, const std::string& to) {
  std::error_code ec;
  for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(to + suffix, ec);
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(fmt::format("copying {} to {}: {}", from, to, ec.message()));
  return {};
}

// Whether the last lines of the child's log say its port was taken meanwhile.
bool portWasTaken(const std::string& log) {
  std::ifstream in(log, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t tail = text.size() > 400 ? text.size() - 400 : 0;
  return text.find("address already in use", tail) != std::string::npos;
}

// Starts the binary with its standard output discarded and its log appended to `log`. The child
// takes the CPUs the calling thread has at posix_spawn, so the thread moves to `cpus` for the call
// and back right after it.
std::expected<void, std::string> spawnOn(const std::optional<cpu_set_t>& cpus,
                                         const std::string& binary,
                                         const std::vector<std::string>& env,
                                         const std::string& log, spawned& child) {
  std::vector<char*> envp;
  for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  cpu_set_t mine;
  sched_getaffinity(0, sizeof mine, &mine);
  if (cpus) sched_setaffinity(0, sizeof *cpus, &*cpus);
  // The stop signals wait until the child is known to their handler; the child starts with
  // none of them blocked.
  sigset_t stops;
  sigset_t before;
  sigemptyset(&stops);
  for (const int signal : stopSignals) sigaddset(&stops, signal);
  sigprocmask(SIG_BLOCK, &stops, &before);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  const int failed =
      posix_spawn(&child.pid, binary.c_str(), &actions, &attributes, argv, envp.data());
  if (failed == 0) running.store(child.pid);
  sigprocmask(SIG_SETMASK, &before, nullptr);
  posix_spawnattr_destroy(&attributes);
  if (cpus) sched_setaffinity(0, sizeof mine, &mine);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) {
    child.pid = -1;
    return std::unexpected(fmt::format("posix_spawn {}: {}", binary, std::strerror(failed)));
  }
  return {};
}

constexpr std::string_view exitedEarly = "the server exited before it answered";

// Connects and asks until the answer is 200; refused connects are retried at once.
std::expected<void, std::string> awaitHealthy(std::uint16_t port, spawned& child,
                                              std::int64_t deadlineNanos) {
  const std::string ask = httpRequest("GET", "/healthz");
  while (monotonicNanos() < deadlineNanos) {
    auto socket = connectLoopback(port, true);
    // A refused connect, or a listener that is not the child's (it took the port first).
    const auto exited = [&child] {
      siginfo_t info{};
      if (waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
          info.si_pid != child.pid) {
        return false;
      }
      // Forgotten before it is reaped, so that no signal is sent to its id once reused.
      running.store(-1);
      waitpid(child.pid, nullptr, 0);
      child.pid = -1;
      return true;
    };
    if (!socket) {
      if (exited()) return std::unexpected(std::string(exitedEarly));
      continue;
    }
    auto replies = exchangeAll({&*socket, 1}, {&ask, 1}, monotonicNanos() + replyPatienceNanos);
    if (!replies) {
      if (exited()) return std::unexpected(std::string(exitedEarly));
      continue;
    }
    if (replies->front().status == 200) return {};
    return std::unexpected(fmt::format("GET /healthz answered {}", replies->front().status));
  }
  return std::unexpected("no 200 on /healthz within 30 s");
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

}  // namespace

std::expected<void, std::string> startup(const flags& given) {
  const auto binary = given.text("binary");
  const auto port = given.number("port");
  const auto runs = given.numberOr("runs", 20);
  const auto log = given.text("log");
  if (!binary || !port || !runs || !log) {
    return std::unexpected(!binary ? binary.error()
                           : !port ? port.error()
                           : !runs ? runs.error()
                                   : log.error());
  }
  endChildOnStop();
  std::optional<cpu_set_t> cpus;
  if (given.values.contains("cpus")) {
    auto set = cpuList(*given.text("cpus"));
    if (!set) return std::unexpected(set.error());
    cpus = *set;
  }
  // --state FILE --state-template FILE: each run starts from a copy of the template.
  const std::string state = given.values.contains("state") ? *given.text("state") : "";
  const std::string stateTemplate =
      given.values.contains("state-template") ? *given.text("state-template") : "";
  if (state.empty() != stateTemplate.empty()) {
    return std::unexpected("--state and --state-template go together");
  }
  auto listenPort = static_cast<std::uint16_t>(*port);
  std::vector<double> millis;
  int portsTaken = 0;
  for (long long run = 0; run < std::max(1LL, *runs);) {
    if (!state.empty()) {
      if (auto copied = freshState(stateTemplate, state); !copied) return copied;
    }
    const auto env = childEnvironment(listenPort, state);
    spawned child;
    const std::int64_t start = monotonicNanos();
    if (auto started = spawnOn(cpus, *binary, env, *log, child); !started) return started;
    auto healthy = awaitHealthy(listenPort, child, start + startPatienceNanos);
    if (!healthy && healthy.error() == exitedEarly && portWasTaken(*log) &&
        ++portsTaken <= maxPortsTaken) {
      // Something else took the port since it was chosen: the run is made again on another.
      listenPort = freeLoopbackPort();
      if (listenPort == 0) return std::unexpected("no free loopback port found");
      continue;
    }
    if (!healthy) return std::unexpected(fmt::format("run {}: {}", run + 1, healthy.error()));
    millis.push_back(secondsBetween(start, monotonicNanos()) * 1e3);
    ++run;
  }
  fmt::print("startup_runs_ms={:.2f}\n", fmt::join(millis, ","));
  fmt::print("startup_median_ms={:.2f}\n", median(millis));
  fmt::print("startup_min_ms={:.2f}\n", std::ranges::min(millis));
  fmt::print("startup_max_ms={:.2f}\n", std::ranges::max(millis));
  return {};
}

}  // namespace tarnwick::bench
