#pragma once
// Requests sent round after round while something else goes on, each answer wanted within
// `patience` and with its status.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/rawhttp.hpp"

namespace tarnwick::testsupport {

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

  // From `source`, a loopback address (127.0.0.2 and the like stand for another client).
  prober(std::uint16_t port, std::vector<probe> probes, std::chrono::milliseconds patience,
         std::string source = "127.0.0.1");
  prober(const prober&) = delete;
  prober& operator=(const prober&) = delete;
  ~prober() = default;

  // Stops probing once the round under way is over.
  outcome finish();

 private:
  void run(std::stop_token stopping);
  void round(std::optional<connection>& keptOpen);
  void fail(std::string what);

  std::uint16_t port_;
  std::vector<probe> probes_;
  std::chrono::milliseconds patience_;
  std::string source_;
  outcome seen_{};
  std::jthread runner_;  // last: it goes first, while everything it uses is still there
};

}  // namespace tarnwick::testsupport
