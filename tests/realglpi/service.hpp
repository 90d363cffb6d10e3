#pragma once
// The real tarnwick binary on a loopback port, its log read all the time it runs, and the
// command that takes GLPI's PHP or database away and brings it back.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/process.hpp"
#include "tests/support/rawhttp.hpp"

namespace tarnwick::realglpi {

// A log line's message, once its "YYYY/MM/DD HH:MM:SS " stamp is cut off; the whole line marked
// when it has none, so that it shows.
std::string messageOf(const std::string& line);

class service {
 public:
  // `binary` with exactly `environment` and BRIDGE_LISTEN on a free loopback port, once it
  // listens there.
  static std::expected<std::unique_ptr<service>, std::string> start(
      const std::string& binary, const std::vector<std::string>& environment);
  ~service();
  service(const service&) = delete;
  service& operator=(const service&) = delete;

  std::uint16_t port() const { return port_; }

  // Every message logged so far after the start line, in order.
  std::vector<std::string> messages();

  // Kills the process; whatever it wrote stays in messages().
  void kill();

 private:
  service(std::uint16_t port, testsupport::process child);
  static std::expected<std::unique_ptr<service>, std::string> startOnce(
      const std::string& binary, std::vector<std::string> environment);
  void drain(std::stop_token stopping);

  std::uint16_t port_;
  testsupport::process child_;
  std::mutex mu_;  // guards messages_ while the reader runs
  std::vector<std::string> messages_;
  bool killed_ = false;
  std::jthread reader_;  // last: it goes first, while everything it uses is still there
};

// Runs a shell command to its end; an error carries its exit status and what it printed.
std::expected<void, std::string> runCommand(const std::string& command);

}  // namespace tarnwick::realglpi
