#pragma once
// What tarnwick counts, in Prometheus' text format: webhook calls, events, incident outcomes,
// recoveries, GLPI requests and their latency, and a few gauges. Label values come from small
// fixed sets, never from monitor names, so the number of series stays bounded.

#include <memory>
#include <string>
#include <string_view>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include "core/failure.hpp"

namespace tarnwick {

// What a named event led to.
enum class incidentOutcome {
  created,      // a down opened a new ticket
  reused,       // a down found the monitor's open ticket in GLPI
  reopened,     // a down reopened the ticket tarnwick had solved a short while ago
  remembered,   // a down for a monitor whose ticket is still open
  recovering,   // an up started a recovery
  nothingToDo,  // an up found no open ticket
  failed,       // GLPI failed the event
};

// How a recovery ended.
enum class recoveryResult { solved, noted, skipped, failed };

// A change of a ticket's state that GLPI answered as made.
enum class stateWrite { solve, reopen };

class bridgeMetrics {
 public:
  explicit bridgeMetrics(std::string_view version);

  void webhookAnswered(std::string_view route, int status);
  void event(long long heartbeatStatus, bool named);
  void incident(incidentOutcome outcome);
  void recovery(recoveryResult result);
  // GLPI answered the write, and its state then did not show it.
  void writeUnmade(stateWrite write);
  // `status` is the HTTP status, 0 when no answer came (a transport error), or -1 for an answer
  // below 400 that is not GLPI's (an HTML error page).
  void glpiRequest(glpiOperation operation, long status, double seconds);
  void sessionOpened();
  // A ticket search found more than one open ticket with a monitor's title.
  void severalOpenTickets();
  // The records: how many are not in line with GLPI and since when the oldest of them waits,
  // how many hold an open ticket, how many recoveries are under way.
  void records(std::size_t backlog, double oldestSeconds, std::size_t remembered,
               std::size_t recovering);
  void workGivenUp();
  void workRefused();
  void committed(double seconds, bool failed);
  // An event Kuma sent before the latest one its record holds came, and changed nothing.
  void eventOutOfOrder();
  void connectionOpened();
  void connectionClosed();
  // Serving a connection ended on an error; `cause` is one of http::connectionFailureNames.
  void connectionFailed(std::string_view cause);

  // The whole registry in the text exposition format.
  std::string exposition() const;

 private:
  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Family<prometheus::Counter>& webhookRequests_;
  prometheus::Family<prometheus::Counter>& events_;
  prometheus::Family<prometheus::Counter>& incidents_;
  prometheus::Family<prometheus::Counter>& recoveries_;
  prometheus::Family<prometheus::Counter>& unmadeWrites_;
  prometheus::Family<prometheus::Counter>& glpiRequests_;
  prometheus::Family<prometheus::Histogram>& glpiSeconds_;
  prometheus::Counter& sessions_;
  prometheus::Counter& severalOpen_;
  prometheus::Gauge& remembered_;
  prometheus::Gauge& recoveriesInFlight_;
  prometheus::Gauge& backlog_;
  prometheus::Gauge& backlogOldest_;
  prometheus::Counter& givenUp_;
  prometheus::Counter& refused_;
  prometheus::Histogram& commitSeconds_;
  prometheus::Counter& commitErrors_;
  prometheus::Counter& outOfOrder_;
  prometheus::Gauge& connections_;
  prometheus::Family<prometheus::Counter>& connectionErrors_;
};

std::string_view operationName(glpiOperation operation);

}  // namespace tarnwick
