#pragma once
// The incident bridge: webhook intake, the monitor records and the workers that bring GLPI in
// line with them, the store they are kept in, and what is watched of it all. One is built in
// main; its functions are defined by concern: the /webhook route in intake.cpp, the workers
// and the stop in bridge.cpp, the steps in incidents.cpp and recovery.cpp.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "cmd/tarnwick/settings.hpp"
#include "core/metrics.hpp"
#include "core/records.hpp"
#include "core/store.hpp"
#include "glpi/glpisession.hpp"
#include "glpi/glpitickets.hpp"
#include "kuma/webhook.hpp"
#include "lib/httpserver.hpp"
#include "lib/keylocks.hpp"

namespace tarnwick {

class bridge {
 public:
  // Opens the store and takes up the records it holds; the error says why tarnwick cannot
  // start with these settings.
  static std::expected<std::unique_ptr<bridge>, std::string> open(settings given);
  ~bridge();
  bridge(const bridge&) = delete;
  bridge& operator=(const bridge&) = delete;

  // Starts the workers and the committer: work left in the store is taken up from now on.
  void start();

  // The /webhook route: answers from the head alone when the call cannot go further (405,
  // 401), else decodes the payload and accepts its event.
  std::optional<http::response> admit(const http::requestHead& head) const;
  http::asio::awaitable<http::response> handle(http::request req);

  // /readyz: 200 while GLPI can be used and the store takes writes, else 503 with the reason.
  http::asio::awaitable<http::response> readiness();
  // /metrics, in Prometheus' text format.
  std::string metricsText();
  bridgeMetrics& metrics() { return metrics_; }

  // A stop begins: no new step starts; GLPI calls still under way at `workDeadline` are cut
  // short (their work stays to be done); without a store, webhooks still waiting get 503.
  void beginStop(std::chrono::steady_clock::time_point workDeadline);
  // How a stop ended: the line to log, and whether everything could be written. When a write
  // hangs (a stalled disk) the process must end without waiting for it.
  struct stopOutcome {
    std::string line;
    bool written = true;
  };
  // Once serving has ended: the workers are joined, what is left is written, the GLPI session
  // ended.
  stopOutcome finishStop(std::string_view reason);

 private:
  explicit bridge(settings given, recordStore store);
  void abortGlpiFrom(std::chrono::steady_clock::time_point deadline);
  void work(std::size_t worker);
  stepResult perform(ticketDesk& tickets, const workJob& job);

  settings settings_;
  bridgeMetrics metrics_{TARNWICK_VERSION};
  recordStore store_;
  // One per session, each its own connection: worker i uses glpiSessions_[i] through
  // glpiTickets_[i], readiness the first session.
  std::vector<std::unique_ptr<glpiSession>> glpiSessions_;
  std::vector<std::unique_ptr<glpiTickets>> glpiTickets_;
  keyLocks titlesInWork_;  // the ticket titles the workers' steps are on
  recordBook book_;
  std::atomic<std::size_t> refusedWhileStopping_{0};
  std::size_t takenUp_ = 0;  // records with work left, as the store held them at start
  std::vector<std::jthread> workers_;
  std::jthread committer_;
  // When the stop must be over: a write still hanging then is given up.
  std::chrono::steady_clock::time_point stopDeadline_{};
  std::jthread leaser_;                 // with a store other instances share: leases the work due
  boost::asio::thread_pool probes_{1};  // /readyz asking GLPI and the store
};

}  // namespace tarnwick
