#pragma once
// The incident bridge: the one record that webhook intake, the incident handler and the
// recovery task share. Its functions are defined by concern: the /webhook route in intake.cpp,
// the incident handler in incidents.cpp, recoveries and retries in recovery.cpp.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/thread_pool.hpp>

#include "cmd/bridge/glpi.hpp"
#include "cmd/bridge/metrics.hpp"
#include "cmd/bridge/recovery.hpp"
#include "cmd/bridge/retry.hpp"
#include "cmd/bridge/tickettext.hpp"
#include "cmd/bridge/webhook.hpp"
#include "lib/httpserver.hpp"

namespace tarnwick {

struct bridge {
  glpiClient glpi;
  bridgeMetrics metrics{TARNWICK_VERSION};
  std::mutex mu{};                             // guards `open`; incidents go one at a time
  std::map<std::string, std::int64_t> open{};  // monitor name -> its open ticket
  std::string webhookToken;                    // BRIDGE_WEBHOOK_TOKEN; empty: no check
  std::string statusURL{defaultStatusURL};     // BRIDGE_STATUS_URL, named in every ticket
  recoveriesInFlight recovering{};
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> refusedWhileStopping{0};
  retryQueue retries{};  // BRIDGE_RETRY_FOR; off by default

  // GLPI calls block, so they run here rather than on the io threads. Incidents go one at a
  // time anyway, so one thread serves them; recoveries run side by side.
  boost::asio::thread_pool incidents{1};
  boost::asio::thread_pool recoveries{8};
  boost::asio::thread_pool probes{1};  // /readyz asking GLPI

  // Answers a webhook call from its head alone when it cannot go further: 405 for any method
  // but POST, then 401 when a webhook token is set and the call does not carry it.
  std::optional<http::response> admit(const http::requestHead& head) const;

  // The /webhook route: decodes the payload and hands named events to the incident handler.
  http::asio::awaitable<http::response> handle(http::request req);

  // Decides what a named event means for GLPI and gives the webhook caller its answer. Blocks
  // on GLPI.
  http::response handleIncident(const kumaWebhook& event);

  // Stops taking incidents: those still waiting for their turn are answered 503 "shutting
  // down"; the one in progress and the running recoveries may finish until `deadline`. Ends the
  // GLPI session. Returns the line to log.
  std::string shutDown(std::string_view reason, std::chrono::steady_clock::time_point deadline);

  // Records the recovery on the ticket, then solves it, unless GLPI already holds it solved,
  // closed or thrown away. Never takes `mu`. False when GLPI left the ticket open.
  bool runRecovery(recoveryJob& job);

 private:
  http::response onDown(const kumaWebhook& event);
  // Whether the remembered ticket of `monitor` is still open in GLPI; forgets it when it is not.
  bool stillOpen(const std::string& monitor, std::int64_t ticket);
  // Finds or opens the monitor's ticket and remembers it; false when GLPI failed.
  bool openIncident(const kumaWebhook& event);
  http::response onUp(const kumaWebhook& event);
  // Recovers the open ticket GLPI holds for a monitor not remembered; false when the search
  // failed.
  bool recoverFound(const kumaWebhook& event);
  // Hands the job to a recovery thread, which schedules its retry when GLPI leaves it undone.
  void startRecovery(recoveryJob job);
  // Runs `work` on a recovery thread, counted as a recovery of `monitor` in flight from now on.
  void onRecoveryThread(const std::string& monitor, std::function<void()> work);
  void remember(const std::string& monitor, std::int64_t ticket);
  void forget(const std::string& monitor);

  // A down that GLPI failed, or an up whose search it failed, tried again on the incident
  // thread with the incident lock.
  void scheduleRetry(const kumaWebhook& event);
  void retryIncident(const kumaWebhook& event, std::uint64_t id);
  void retryRecovery(const std::shared_ptr<recoveryJob>& job, std::uint64_t id);
};

}  // namespace tarnwick
