/*
 * Runs the bridge binary as a child process and collects its log. start() hands out a service only
 * once the child has printed its start line and listens on its port. From then on a reader thread
 * moves lines from the pipe to messages_ under mu_. kill() ends the process first, then the
 * reader, and only then takes what is left in the pipe. runCommand() is separate and shares no
 * state with this.
 */
#include "tests/realglpi/service.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <regex>
#include <utility>

#include <fmt/format.h>

#include "tests/support/listening.hpp"

namespace tarnwick::realglpi {

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;
constexpr auto startLimit = 10s;
// The longest the reader blocks on one read, and so about how long kill() may wait for it to
// notice the stop request.
constexpr auto drainPoll = 50ms;

struct pipeCloser {
  void operator()(FILE* f) const {
    if (f) pclose(f);
  }
};

}  // namespace

std::string messageOf(const std::string& line) {
  static const std::regex stamped(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
  std::smatch match;
  if (!std::regex_match(line, match, stamped)) return "UNSTAMPED " + line;
  return match[1].str();
}

service::service(std::uint16_t port, testsupport::process child)
    : port_(port),
      child_(std::move(child)),
      reader_([this](std::stop_token stopping) { drain(stopping); }) {}

service::~service() {
  kill();
}

std::expected<std::unique_ptr<service>, std::string> service::start(
    const std::string& binary, const std::vector<std::string>& environment) {
  // A port lost to someone else before the bind costs one more try on another.
  auto started = startOnce(binary, environment);
  for (int retry = 0; !started && retry < 2; ++retry) started = startOnce(binary, environment);
  return started;
}

std::expected<std::unique_ptr<service>, std::string> service::startOnce(
    const std::string& binary, std::vector<std::string> environment) {
  const std::uint16_t port = testsupport::freeLoopbackPort();
  environment.push_back(fmt::format("BRIDGE_LISTEN=127.0.0.1:{}", port));
  auto child = testsupport::process::spawn(binary, environment);
  if (!child) return std::unexpected(child.error());
  // Read before the reader thread exists, so the start line does not end up in messages().
  const auto first = child->readLine(startLimit);
  if (!first || messageOf(*first) != fmt::format("tarnwick listening on 127.0.0.1:{}", port)) {
    return std::unexpected("no start line, got: " + first.value_or("(nothing)"));
  }
  const auto deadline = steady::now() + startLimit;
  while (!testsupport::listensOn(child->pid(), port)) {
    // A wait of 0 ms only asks whether the child has exited, which ends the loop early instead of
    // using up the deadline.
    if (child->wait(0ms) || steady::now() >= deadline) {
      std::string rest;
      for (const std::string& line : child->readRemainingLines(100ms)) rest += line + "\n";
      return std::unexpected("not listening: " + rest);
    }
    std::this_thread::sleep_for(10ms);
  }
  return std::unique_ptr<service>(new service(port, std::move(*child)));
}

void service::drain(std::stop_token stopping) {
  while (!stopping.stop_requested()) {
    if (auto line = child_.readLine(drainPoll)) {
      // Taken only to store the line, not during the read, so messages() is not held up by a quiet
      // log.
      const std::lock_guard lock(mu_);
      messages_.push_back(messageOf(*line));
    }
  }
}

std::vector<std::string> service::messages() {
  const std::lock_guard lock(mu_);
  return messages_;
}

void service::kill() {
  // The destructor calls this again after an explicit kill(); a second join() on the reader would
  // throw.
  if (killed_) return;
  killed_ = true;
  ::kill(child_.pid(), SIGKILL);
  reader_.request_stop();
  reader_.join();
  // The reader is gone: what the process wrote before it died is still in the pipe.
  for (const std::string& line : child_.readRemainingLines(startLimit)) {
    messages_.push_back(messageOf(line));
  }
  child_.wait(startLimit);
}

std::expected<void, std::string> runCommand(const std::string& command) {
  std::unique_ptr<FILE, pipeCloser> out(popen((command + " 2>&1").c_str(), "r"));
  if (!out) return std::unexpected("popen failed: " + command);
  std::string printed;
  char buffer[4096];
  while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, out.get())) {
    printed.append(buffer, got);
  }
  // Released first, so that pipeCloser does not close the stream again; closing by hand is what
  // yields the status.
  const int status = pclose(out.release());
  if (status == 0) return {};
  // An exit with 3 gives 3, and death by signal 9 gives 137, as shells report it.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return std::unexpected(fmt::format("`{}` exited with {}: {}", command, code, printed));
}

}  // namespace tarnwick::realglpi
