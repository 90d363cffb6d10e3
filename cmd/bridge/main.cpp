// tarnwick: turns Uptime Kuma alert webhooks into GLPI incident tickets.
// Configured by the environment only; runs until SIGTERM or SIGINT stops it (exit status 0), or
// exits with status 1 when a setting is malformed or the listener fails. `--version` and
// `--help` answer and exit 0 without serving; any other argument is refused with status 2.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/signal_set.hpp>

#include "cmd/bridge/bridge.hpp"
#include "cmd/bridge/glpi.hpp"
#include "cmd/bridge/watching.hpp"
#include "lib/httpserver.hpp"
#include "lib/log.hpp"

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

constexpr std::string_view usage =
    "usage: tarnwick [--version | --help]\n"
    "Turns Uptime Kuma webhooks into GLPI incident tickets. It takes its settings from the\n"
    "environment (BRIDGE_LISTEN, GLPI_URL, GLPI_APP_TOKEN, GLPI_USER_TOKEN, ...) and serves\n"
    "until SIGTERM or SIGINT; see tarnwick(8).\n";

// The exit status when the command line asks for something other than serving.
std::optional<int> answerCommandLine(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  const std::string_view first = argv[1];
  if (argc == 2 && first == "--version") {
    std::cout << "tarnwick " << TARNWICK_VERSION << "\n";
    return 0;
  }
  if (argc == 2 && (first == "--help" || first == "-h")) {
    std::cout << usage;
    return 0;
  }
  const std::string_view unknown = first == "--version" || first == "--help" ? argv[2] : first;
  std::cerr << "tarnwick: unknown argument \"" << tarnwick::log::value(unknown) << "\"\n" << usage;
  return 2;
}

tarnwick::http::asio::awaitable<tarnwick::http::response> handleHealth(tarnwick::http::request) {
  co_return tarnwick::http::emptyReply(tarnwick::http::bhttp::status::ok);
}

// How long a stop lets the incident in progress and the running recoveries finish.
constexpr auto stopLimit = std::chrono::seconds(10);

// SIGTERM or SIGINT: no new clients; webhooks still waiting for their turn get 503, the
// incident in progress and the running recoveries may finish, the GLPI session is ended; one
// line, exit status 0.
void stopOnSignal(tarnwick::http::asio::signal_set& signals, tarnwick::http::server& server,
                  tarnwick::bridge& b) {
  signals.async_wait([&](const boost::system::error_code& ec, int signal) {
    if (ec) return;
    server.stopAccepting();
    // The stop waits on work of other threads; the acceptor's thread must go on to close.
    std::thread([&server, &b, signal] {
      using steady = std::chrono::steady_clock;
      const auto deadline = steady::now() + stopLimit;
      const std::string line = b.shutDown(signal == SIGTERM ? "SIGTERM" : "SIGINT", deadline);
      // The answers of the webhooks refused meanwhile may still be on their way out.
      const auto flushed = std::max(deadline, steady::now()) + std::chrono::seconds(1);
      while (server.requestsInProgress() > 0 && steady::now() < flushed) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      tarnwick::log::line(line);
      std::_Exit(0);
    }).detach();
  });
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarnwick;
  if (const auto status = answerCommandLine(argc, argv)) return *status;
  // A log line written after the reader of standard error has gone fails (and is lost) rather
  // than ending the process, and so does a send to a peer that has closed.
  std::signal(SIGPIPE, SIG_IGN);

  const std::string listenSetting = env("BRIDGE_LISTEN");
  const std::string statusURL = env("BRIDGE_STATUS_URL");
  const std::string retryFor = env("BRIDGE_RETRY_FOR");
  const auto retryDuration = parseRetryFor(retryFor);
  if (!retryDuration) {
    log::line(retryDuration.error());
    return 1;
  }
  auto routing = ticketRouting::fromEnvironment();
  if (!routing) {
    log::line(routing.error());
    return 1;
  }
  bridge b{.glpi = newGLPI(),
           .webhookToken = env("BRIDGE_WEBHOOK_TOKEN"),
           .statusURL = statusURL.empty() ? std::string(defaultStatusURL) : statusURL,
           .retries{retryPolicy{.retryFor = *retryDuration, .retryForText = retryFor}}};
  b.glpi.routing = std::move(*routing);
  b.glpi.observe = [&metrics = b.metrics](glpiOperation operation, long status, double seconds) {
    metrics.glpiRequest(operation, status, seconds);
  };
  b.glpi.sessionOpened = [&metrics = b.metrics] { metrics.sessionOpened(); };
  b.retries.pendingChanged = [&metrics = b.metrics](std::size_t n) { metrics.retriesPending(n); };
  b.retries.gaveUp = [&metrics = b.metrics] { metrics.retryGivenUp(); };

  http::router routes;
  routes.add({.path = "/webhook",
              .bodyLimit = webhookBodyLimit,
              .admit = [&b](const http::requestHead& head) { return b.admit(head); },
              .handle = [&b](http::request req) { return b.handle(std::move(req)); }});
  routes.add({.path = "/healthz", .handle = handleHealth});

  const std::string listen = listenSetting.empty() ? ":8080" : listenSetting;
  log::linef("tarnwick listening on {}", log::value(listen));

  // Every connection takes a descriptor, so the cap on them follows the open-file limit.
  const auto files = http::raiseOpenFileLimit();
  if (!files.refusal.empty()) {
    log::linef("http: open-file limit stays at {}: {}", files.inForce, files.refusal);
  }
  const unsigned threads = http::usableCpus();
  http::asio::io_context io;
  http::server server(io, routes, http::limits::forThisProcess(threads));
  server.observe({.replied =
                      [&metrics = b.metrics](std::string_view route, unsigned status) {
                        metrics.webhookAnswered(route.empty() ? "other" : route,
                                                static_cast<int>(status));
                      },
                  .connections =
                      [&metrics = b.metrics](int change) {
                        if (change > 0) {
                          metrics.connectionOpened();
                        } else {
                          metrics.connectionClosed();
                        }
                      },
                  .connectionFailed =
                      [&metrics = b.metrics](http::connectionFailure why) {
                        metrics.connectionFailed(http::nameOf(why));
                      }});
  if (auto bound = server.listen(listen); !bound) {
    log::line(log::value(bound.error()));
    return 1;
  }
  http::asio::signal_set stopSignals(io, SIGTERM, SIGINT);
  stopOnSignal(stopSignals, server, b);

  // Metrics and readiness, on a listener of their own when asked for.
  const std::string metricsListen = env("BRIDGE_METRICS_LISTEN");
  const http::router watch = watchRoutes(b);
  http::asio::io_context watchIo;
  http::server watchServer(watchIo, watch);
  std::jthread watching;
  if (!metricsListen.empty()) {
    log::linef("tarnwick metrics listening on {}", log::value(metricsListen));
    if (auto bound = watchServer.listen(metricsListen); !bound) {
      log::line(log::value(bound.error()));
      return 1;
    }
    watching = std::jthread([&watchServer] {
      log::line(log::value(watchServer.run(1)));
      std::_Exit(1);
    });
  }
  log::line(log::value(server.run(threads)));
  // Serving is over for good; whatever GLPI work is still in flight ends with the process.
  std::_Exit(1);
}
