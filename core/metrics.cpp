#include "core/metrics.hpp"

#include <sstream>

#include <prometheus/text_serializer.h>

#include "lib/httpserver.hpp"

namespace tarnwick {

namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;

constexpr std::string_view outcomeNames[] = {
    "created", "reused", "reopened", "remembered", "recovering", "nothing_to_do", "failed"};
// A recovery that only notes (BRIDGE_ON_UP=note) ends "noted".
constexpr std::string_view recoveryNames[] = {"solved", "noted", "skipped", "failed"};
constexpr std::string_view stateWriteNames[] = {"solve", "reopen"};
constexpr std::string_view operationNames[] = {"session",  "search", "create",
                                               "followup", "solve",  "read"};
constexpr std::string_view glpiResults[] = {"2xx",          "3xx", "4xx", "5xx", "transport_error",
                                            "invalid_reply"};

std::string_view resultOf(long status) {
  if (status < 0) return "invalid_reply";
  if (status == 0) return "transport_error";
  if (status < 300) return "2xx";
  if (status < 400) return "3xx";
  if (status < 500) return "4xx";
  return "5xx";
}

std::string_view eventKind(long long heartbeatStatus, bool named) {
  if (!named) return "unnamed";
  if (heartbeatStatus == 0) return "down";
  if (heartbeatStatus == 1) return "up";
  return "other";
}

template <class Enum, std::size_t N>
std::string label(Enum e, const std::string_view (&names)[N]) {
  return std::string(names[static_cast<std::size_t>(e)]);
}

}  // namespace

std::string_view operationName(glpiOperation operation) {
  return operationNames[static_cast<std::size_t>(operation)];
}

bridgeMetrics::bridgeMetrics(std::string_view version)
    : registry_(std::make_shared<prometheus::Registry>()),
      webhookRequests_(BuildCounter()
                           .Name("tarnwick_http_requests_total")
                           .Help("Requests answered on the webhook port, by route and status code.")
                           .Register(*registry_)),
      events_(BuildCounter()
                  .Name("tarnwick_events_total")
                  .Help("Webhook payloads decoded, by kind: down, up, other or unnamed.")
                  .Register(*registry_)),
      incidents_(BuildCounter()
                     .Name("tarnwick_incidents_total")
                     .Help("What named down and up events led to.")
                     .Register(*registry_)),
      recoveries_(BuildCounter()
                      .Name("tarnwick_recoveries_total")
                      .Help("Recoveries ended, by result (each retry counts).")
                      .Register(*registry_)),
      unmadeWrites_(BuildCounter()
                        .Name("tarnwick_glpi_writes_unmade_total")
                        .Help("Ticket state changes GLPI answered as made that its state then "
                              "did not show, by write: solve or reopen.")
                        .Register(*registry_)),
      glpiRequests_(BuildCounter()
                        .Name("tarnwick_glpi_requests_total")
                        .Help("GLPI requests, by operation and result.")
                        .Register(*registry_)),
      glpiSeconds_(BuildHistogram()
                       .Name("tarnwick_glpi_request_duration_seconds")
                       .Help("Time until GLPI answered, by operation.")
                       .Register(*registry_)),
      sessions_(BuildCounter()
                    .Name("tarnwick_glpi_sessions_opened_total")
                    .Help("GLPI sessions opened.")
                    .Register(*registry_)
                    .Add({})),
      severalOpen_(BuildCounter()
                       .Name("tarnwick_glpi_searches_several_open_total")
                       .Help("Ticket searches that found more than one open ticket with a "
                             "monitor's title: a person's copy, or a write GLPI made after "
                             "tarnwick had stopped waiting for it.")
                       .Register(*registry_)
                       .Add({})),
      remembered_(BuildGauge()
                      .Name("tarnwick_tickets_remembered")
                      .Help("Monitors whose open ticket tarnwick knows.")
                      .Register(*registry_)
                      .Add({})),
      recoveriesInFlight_(BuildGauge()
                              .Name("tarnwick_recoveries_in_flight")
                              .Help("Recoveries running now.")
                              .Register(*registry_)
                              .Add({})),
      backlog_(BuildGauge()
                   .Name("tarnwick_backlog")
                   .Help("Monitors whose work in GLPI is not done yet.")
                   .Register(*registry_)
                   .Add({})),
      backlogOldest_(BuildGauge()
                         .Name("tarnwick_backlog_oldest_seconds")
                         .Help("How long the oldest work not done yet has waited.")
                         .Register(*registry_)
                         .Add({})),
      givenUp_(BuildCounter()
                   .Name("tarnwick_work_given_up_total")
                   .Help("Work given up: GLPI failed it for BRIDGE_RETRY_FOR, or it was not "
                         "retried.")
                   .Register(*registry_)
                   .Add({})),
      refused_(BuildCounter()
                   .Name("tarnwick_work_refused_total")
                   .Help("Work GLPI refused (a 4xx), never tried again.")
                   .Register(*registry_)
                   .Add({})),
      commitSeconds_(
          BuildHistogram()
              .Name("tarnwick_store_commit_duration_seconds")
              .Help("Time a commit of the state file took.")
              .Register(*registry_)
              .Add({}, prometheus::Histogram::BucketBoundaries{0.0001, 0.00025, 0.0005, 0.001,
                                                               0.0025, 0.005, 0.01, 0.025, 0.05,
                                                               0.1, 0.25, 1})),
      commitErrors_(BuildCounter()
                        .Name("tarnwick_store_commit_errors_total")
                        .Help("Commits of the state file that failed; their events got 503.")
                        .Register(*registry_)
                        .Add({})),
      outOfOrder_(BuildCounter()
                      .Name("tarnwick_events_out_of_order_total")
                      .Help("Events that Kuma sent before the latest one their monitor's record "
                            "holds, which came late and changed nothing.")
                      .Register(*registry_)
                      .Add({})),
      connections_(BuildGauge()
                       .Name("tarnwick_connections_open")
                       .Help("Client connections open on the webhook port.")
                       .Register(*registry_)
                       .Add({})),
      connectionErrors_(BuildCounter()
                            .Name("tarnwick_connection_errors_total")
                            .Help("Connections on the webhook port whose serving ended on an "
                                  "error, by cause: peer_gone, timeout or unexpected.")
                            .Register(*registry_)) {
  BuildGauge()
      .Name("tarnwick_build_info")
      .Help("Always 1; the version of the running binary.")
      .Register(*registry_)
      .Add({{"version", std::string(version)}})
      .Set(1);
  // Every series an alert may ask for exists from the start, at 0.
  for (const std::string_view kind : {"down", "up", "other", "unnamed"}) {
    events_.Add({{"kind", std::string(kind)}});
  }
  for (const std::string_view outcome : outcomeNames) {
    incidents_.Add({{"outcome", std::string(outcome)}});
  }
  for (const std::string_view result : recoveryNames) {
    recoveries_.Add({{"result", std::string(result)}});
  }
  for (const std::string_view write : stateWriteNames) {
    unmadeWrites_.Add({{"write", std::string(write)}});
  }
  for (const std::string_view operation : operationNames) {
    for (const std::string_view result : glpiResults) {
      glpiRequests_.Add({{"operation", std::string(operation)}, {"result", std::string(result)}});
    }
  }
  for (const std::string_view cause : http::connectionFailureNames) {
    connectionErrors_.Add({{"cause", std::string(cause)}});
  }
}

void bridgeMetrics::webhookAnswered(std::string_view route, int status) {
  webhookRequests_.Add({{"route", std::string(route)}, {"code", std::to_string(status)}})
      .Increment();
}

void bridgeMetrics::event(long long heartbeatStatus, bool named) {
  events_.Add({{"kind", std::string(eventKind(heartbeatStatus, named))}}).Increment();
}

void bridgeMetrics::incident(incidentOutcome outcome) {
  incidents_.Add({{"outcome", label(outcome, outcomeNames)}}).Increment();
}

void bridgeMetrics::recovery(recoveryResult result) {
  recoveries_.Add({{"result", label(result, recoveryNames)}}).Increment();
}

void bridgeMetrics::writeUnmade(stateWrite write) {
  unmadeWrites_.Add({{"write", label(write, stateWriteNames)}}).Increment();
}

void bridgeMetrics::glpiRequest(glpiOperation operation, long status, double seconds) {
  const std::string name(operationName(operation));
  glpiRequests_.Add({{"operation", name}, {"result", std::string(resultOf(status))}}).Increment();
  static const prometheus::Histogram::BucketBoundaries buckets = {
      0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 20};
  glpiSeconds_.Add({{"operation", name}}, buckets).Observe(seconds);
}

void bridgeMetrics::sessionOpened() {
  sessions_.Increment();
}
void bridgeMetrics::severalOpenTickets() {
  severalOpen_.Increment();
}
void bridgeMetrics::records(std::size_t backlog, double oldestSeconds, std::size_t remembered,
                            std::size_t recovering) {
  backlog_.Set(static_cast<double>(backlog));
  backlogOldest_.Set(oldestSeconds);
  remembered_.Set(static_cast<double>(remembered));
  recoveriesInFlight_.Set(static_cast<double>(recovering));
}
void bridgeMetrics::workGivenUp() {
  givenUp_.Increment();
}
void bridgeMetrics::workRefused() {
  refused_.Increment();
}
void bridgeMetrics::committed(double seconds, bool failed) {
  commitSeconds_.Observe(seconds);
  if (failed) commitErrors_.Increment();
}
void bridgeMetrics::eventOutOfOrder() {
  outOfOrder_.Increment();
}
void bridgeMetrics::connectionOpened() {
  connections_.Increment();
}
void bridgeMetrics::connectionClosed() {
  connections_.Decrement();
}
void bridgeMetrics::connectionFailed(std::string_view cause) {
  connectionErrors_.Add({{"cause", std::string(cause)}}).Increment();
}

std::string bridgeMetrics::exposition() const {
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, registry_->Collect());
  return out.str();
}

}  // namespace tarnwick
