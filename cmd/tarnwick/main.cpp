// tarnwick: turns Uptime Kuma alert webhooks into GLPI incident tickets.
// Configured by the environment only; runs until SIGTERM or SIGINT stops it (exit status 0), or
// exits with status 1 when a setting is malformed or the listener fails. `--version` and
// `--help` answer and exit 0 without serving; `check [PAYLOAD.json]` tries the set-up against
// GLPI and exits 1 when it found a problem; any other argument is refused with status 2.
//
// Threads: this one accepts connections and takes the signals; one per CPU serves the
// connections (http::server); one serves the metrics listener. Behind the bridge: a worker
// does the GLPI work of the records, one step at a time; the committer writes the store; a
// probe thread answers /readyz. No GLPI call and no store write ever runs on a serving thread.

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/asio/signal_set.hpp>

#include "cmd/tarnwick/bridge.hpp"
#include "cmd/tarnwick/check.hpp"
#include "cmd/tarnwick/settings.hpp"
#include "cmd/tarnwick/watching.hpp"
#include "lib/httpserver.hpp"
#include "lib/log.hpp"

namespace {

constexpr std::string_view usage =
    "usage: tarnwick [--version | --help | check [PAYLOAD.json]]\n"
    "Turns Uptime Kuma webhooks into GLPI incident tickets. It takes its settings from the\n"
    "environment (BRIDGE_LISTEN, GLPI_URL, GLPI_APP_TOKEN, GLPI_USER_TOKEN, BRIDGE_RULES, ...)\n"
    "and serves until SIGTERM or SIGINT; see tarnwick(8).\n"
    "  check   try the settings and rules against GLPI without writing to it: every id they\n"
    "          name must exist for the API user; with a Kuma payload, show the ticket a down\n"
    "          of it would make. Exit status 1 when there is any problem.\n";

// `tarnwick check`: the settings as the service reads them, tried against GLPI.
int check(std::optional<std::string> payloadFile) {
  auto config = tarnwick::settings::read();
  if (!config) {
    // The one problem: nothing else can be tried without the settings.
    std::cout << "problem: " << config.error() << "\n1 problem\n";
    return 1;
  }
  return tarnwick::runCheck(*config, payloadFile, std::cout);
}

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
  if (first == "check" && argc <= 3) {
    return check(argc == 3 ? std::optional<std::string>(argv[2]) : std::nullopt);
  }
  const bool known = first == "--version" || first == "--help" || first == "check";
  // Past a known word, the first argument it does not take.
  const std::string_view unknown = known ? argv[first == "check" ? 3 : 2] : first;
  std::cerr << "tarnwick: unknown argument \"" << tarnwick::log::value(unknown) << "\"\n" << usage;
  return 2;
}

tarnwick::http::asio::awaitable<tarnwick::http::response> handleHealth(tarnwick::http::request) {
  co_return tarnwick::http::emptyReply(tarnwick::http::bhttp::status::ok);
}

// A stop lets the GLPI calls under way finish until the first limit, then cuts them short; the
// webhooks in progress are answered by the second, and the process ends by the third.
constexpr auto workLimit = std::chrono::seconds(8);
constexpr auto drainLimit = std::chrono::seconds(9);

}  // namespace

int main(int argc, char** argv) {
  using namespace tarnwick;
  if (const auto status = answerCommandLine(argc, argv)) return *status;
  // A log line written after the reader of standard error has gone fails (and is lost) rather
  // than ending the process, and so does a send to a peer that has closed.
  std::signal(SIGPIPE, SIG_IGN);

  auto config = settings::read();
  if (!config) {
    log::line(config.error());
    return 1;
  }
  const std::string listen = config->listen;
  const std::string metricsListen = config->metricsListen;
  const bool webhookTokenSet = !config->webhookToken.empty();
  auto opened = bridge::open(std::move(*config));
  if (!opened) {
    log::line(log::value(opened.error()));
    return 1;
  }
  std::unique_ptr<bridge> b = std::move(*opened);

  http::router routes;
  routes.add({.path = "/webhook",
              .bodyLimit = webhookBodyLimit,
              .admit = [&b](const http::requestHead& head) { return b->admit(head); },
              .handle = [&b](http::request req) { return b->handle(std::move(req)); }});
  routes.add({.path = "/healthz", .handle = handleHealth});

  log::linef("tarnwick listening on {}", log::value(listen));

  // Every connection takes a descriptor, so the cap on them follows the open-file limit.
  const auto files = http::raiseOpenFileLimit();
  if (!files.refusal.empty()) {
    log::linef("http: open-file limit stays at {}: {}", files.inForce, files.refusal);
  }
  const unsigned threads = http::usableCpus();
  // Each listener has a cap of its own, out of the one descriptor budget, so that no crowd on
  // one of them can take what the other needs.
  const http::limits watchLimits = http::limits::forMetrics();
  http::limits webhookLimits = http::limits::forThisProcess(threads);
  if (!metricsListen.empty()) webhookLimits = webhookLimits.besides(watchLimits);
  http::asio::io_context io;
  http::server server(io, routes, webhookLimits);
  bridgeMetrics& metrics = b->metrics();
  server.observe({.replied =
                      [&metrics](std::string_view route, unsigned status) {
                        metrics.webhookAnswered(route.empty() ? "other" : route,
                                                static_cast<int>(status));
                      },
                  .connections =
                      [&metrics](int change) {
                        if (change > 0) {
                          metrics.connectionOpened();
                        } else {
                          metrics.connectionClosed();
                        }
                      },
                  .connectionFailed =
                      [&metrics](http::connectionFailure why) {
                        metrics.connectionFailed(http::nameOf(why));
                      }});
  if (auto bound = server.listen(listen); !bound) {
    log::line(log::value(bound.error()));
    return 1;
  }
  if (!webhookTokenSet && !server.loopbackOnly()) {
    log::linef(
        "tarnwick listens on {} beyond loopback without BRIDGE_WEBHOOK_TOKEN: anyone who reaches "
        "it can open and solve tickets (set one, e.g. from openssl rand -hex 32)",
        log::value(listen));
  }

  // Metrics and readiness, on a listener of their own when asked for.
  const http::router watch = watchRoutes(*b);
  http::asio::io_context watchIo;
  http::server watchServer(watchIo, watch, watchLimits);
  if (!metricsListen.empty()) {
    log::linef("tarnwick metrics listening on {}", log::value(metricsListen));
    if (auto bound = watchServer.listen(metricsListen); !bound) {
      log::line(log::value(bound.error()));
      return 1;
    }
  }

  // SIGTERM or SIGINT: the stop begins everywhere at once, and serving ends once it is done.
  std::optional<std::string> stoppedBy;
  http::asio::signal_set stopSignals(io, SIGTERM, SIGINT);
  stopSignals.async_wait([&](const boost::system::error_code& ec, int signal) {
    if (ec) return;
    stoppedBy = signal == SIGTERM ? "SIGTERM" : "SIGINT";
    b->beginStop(std::chrono::steady_clock::now() + workLimit);
    server.shutdown(drainLimit);
    watchServer.shutdown(drainLimit);
  });

  b->start();
  std::jthread watching;
  if (!metricsListen.empty()) {
    watching = std::jthread([&watchServer] {
      const std::string failure = watchServer.run(1);
      if (failure.empty()) return;
      log::line(log::value(failure));
      std::_Exit(1);
    });
  }
  const std::string failure = server.run(threads);
  if (!stoppedBy) {
    log::line(log::value(failure));
    // Serving is over for good; whatever GLPI work is in flight ends with the process, and
    // what is in the store stays there.
    std::_Exit(1);
  }
  watching = {};
  bridge::stopOutcome stopped = b->finishStop(*stoppedBy);
  if (const auto untold = server.untold(); !untold.empty()) {
    stopped.line += fmt::format(", since the last such lines: {}", fmt::join(untold, ", "));
  }
  log::line(stopped.line);
  // The thread whose write hangs cannot be joined: the process ends around it.
  if (!stopped.written) std::_Exit(1);
  return 0;
}
