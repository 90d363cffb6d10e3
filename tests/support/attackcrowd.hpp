#pragma once
// Clients that hold the front on purpose, in processes of their own (tests/attack, the
// attack-crowd helper): a crowd may then pass the test's own open-file limit, and it never
// outlives the test (each helper is killed and reaped with the crowd).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "tests/support/process.hpp"

namespace tarnwick::testsupport {

// What attack-crowd's kinds do: "idle", "slow-head", "slow-body", "declared-body", "smuggle".
struct crowdPlan {
  std::uint16_t port = 0;
  std::string kind;
  std::size_t count = 0;
  std::vector<std::string> sources = {"127.0.0.1"};  // loopback addresses, in turn
  std::chrono::milliseconds every{5000};
  // smuggle: the body of the down hidden behind the chunked one, "########" numbered per
  // connection.
  std::string hiddenDown = {};
};

struct crowdSeen {
  std::size_t reopened = 0;  // connections opened again after the server closed them
  std::size_t connectFailures = 0;
  std::size_t openAtEnd = 0;
  std::map<int, std::size_t> answers;  // the statuses of the replies the crowd was sent
};

class attackCrowd {
 public:
  // The crowd, once every helper says its connections have begun (within `patience`).
  static std::expected<attackCrowd, std::string> start(
      const crowdPlan& plan, std::chrono::milliseconds patience = std::chrono::seconds(60));

  // Stops the helpers and adds up what they saw; an error when one said nothing sensible.
  std::expected<crowdSeen, std::string> finish();

 private:
  explicit attackCrowd(std::vector<process> helpers) : helpers_(std::move(helpers)) {}
  std::vector<process> helpers_;
};

}  // namespace tarnwick::testsupport
