#pragma once
// Recoveries: the record of one, and which monitors have one running. The bridge record's
// recovery and retry functions (recovery.cpp) run them and try failed events again.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace tarnwick {

// The monitors whose recovery is still running. A down or up for such a monitor waits for it:
// re-using a ticket that is about to be solved would leave the monitor down without a ticket.
struct recoveriesInFlight {
  void start(const std::string& monitor);
  void finish(const std::string& monitor);
  // Waits until no recovery of `monitor` runs, at most `limit`; false when one still does.
  bool awaitNone(const std::string& monitor, std::chrono::steady_clock::duration limit);
  // Waits until no recovery runs at all, until `deadline`; how many still run then.
  std::size_t awaitAll(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mu;
  std::condition_variable finished;
  std::map<std::string, int> running;
};

// A recovery to record: what it needs of the up event, and what it has done so far.
struct recoveryJob {
  std::string monitor;
  std::string time;  // the up's heartbeat time, for the note
  std::int64_t ticket = 0;
  bool noted = false;  // the follow-up is in GLPI: a retry does not add it twice
};

}  // namespace tarnwick
