#pragma once
// Failed downs and recoveries tried again in the background, while BRIDGE_RETRY_FOR lasts.
//
// Kuma never sends an event twice, so a down that GLPI could not take, or a recovery it could not
// record, would otherwise be lost for good. At most one retry is pending per monitor: a newer
// event for the monitor cancels it, so the end state is always the one its last event asks for.
// Retries live in memory only: a restart forgets them.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tarnwick {

struct retryPolicy {
  std::chrono::seconds retryFor{0};  // 0: no retries
  std::string retryForText{};        // as the operator wrote it, for the log
  std::chrono::milliseconds firstDelay{1000};
  std::chrono::milliseconds longestDelay{60000};
  std::size_t mostPending = 10000;  // monitors with a retry pending at once
};

// "90s", "30m", "1h", "1h30m"; "0" (or empty) turns retries off.
std::expected<std::chrono::seconds, std::string> parseRetryFor(std::string_view text);

class retryQueue {
 public:
  using clock = std::chrono::steady_clock;
  // Starts one attempt, on whatever thread it belongs to; told which scheduling it is.
  using launcher = std::function<void(std::uint64_t)>;

  retryQueue(retryPolicy policy = {});  // NOLINT(google-explicit-constructor): built in place
  ~retryQueue();
  retryQueue(const retryQueue&) = delete;
  retryQueue& operator=(const retryQueue&) = delete;

  bool enabled() const { return policy_.retryFor.count() > 0; }

  // Schedules the retry of `what` ("down", "recovery of ticket 12") for `monitor`, replacing any
  // pending one; `launch` runs after the first delay.
  void begin(const std::string& monitor, std::string what, launcher launch);
  // Whether `id` is still the monitor's pending retry; an attempt checks this before it acts.
  bool current(const std::string& monitor, std::uint64_t id);
  // The attempt `id` succeeded, or failed: then it is tried again after a longer delay, or given
  // up once `retryFor` has passed since the first failure.
  void done(const std::string& monitor, std::uint64_t id);
  void failed(const std::string& monitor, std::uint64_t id);
  // A newer event for the monitor makes its pending retry moot.
  void cancel(const std::string& monitor);

  std::size_t pending();

  // Told how many retries are pending after each change, and of each retry given up or dropped.
  std::function<void(std::size_t)> pendingChanged = [](std::size_t) {};
  std::function<void()> gaveUp = [] {};

 private:
  struct entry {
    std::uint64_t id = 0;
    std::string what;
    clock::time_point giveUpAt;
    clock::duration delay{};
    launcher launch;
    std::unique_ptr<boost::asio::steady_timer> timer;
  };
  void arm(const std::string& monitor, entry& e);

  retryPolicy policy_;
  std::mutex mu_;
  std::map<std::string, entry> pending_;
  std::uint64_t lastId_ = 0;
  boost::asio::io_context timers_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keepRunning_;
  std::thread thread_;
};

}  // namespace tarnwick
