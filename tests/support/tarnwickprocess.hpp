#pragma once
// tarnwick on a loopback port, its standard error read all the time it runs: a pipe nobody reads
// fills up after a few hundred lines, and the write then blocks the service.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/rawhttp.hpp"
#include "tests/support/startup.hpp"

namespace tarnwick::testsupport {

class tarnwickProcess {
 public:
  static std::expected<tarnwickProcess, std::string> start(
      const std::vector<std::string>& environment, const startOptions& options = {});

  tarnwickProcess(tarnwickProcess&& other) noexcept;
  tarnwickProcess& operator=(tarnwickProcess&& other) noexcept;
  tarnwickProcess(const tarnwickProcess&) = delete;
  tarnwickProcess& operator=(const tarnwickProcess&) = delete;
  ~tarnwickProcess();  // kills it

  std::uint16_t port() const;
  std::uint16_t metricsPort() const;  // 0 unless started with metrics
  pid_t pid() const;

  // One request on a connection of its own, its reply wanted within `patience`.
  std::expected<reply, std::string> send(
      std::string_view bytes, std::chrono::milliseconds patience = std::chrono::seconds(5)) const;

  // Every line written so far after the start line, in order.
  std::vector<std::string> lines() const;

  // The exit status of a process that ends by itself within `patience`, as a shell shows it.
  std::optional<int> wait(std::chrono::milliseconds patience);

  // Kills the process unless it has ended; then every line it wrote, nothing it did not write
  // yet being able to come. lines() keeps them.
  std::vector<std::string> stop();

 private:
  struct running;
  explicit tarnwickProcess(std::unique_ptr<running> state);

  std::unique_ptr<running> running_;
};

}  // namespace tarnwick::testsupport
