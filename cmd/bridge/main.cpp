// tarnwick: turns Uptime Kuma alert webhooks into GLPI incident tickets.
// Configured by the environment only; runs until the process is ended, or exits with status 1
// when the listener fails.

#include <csignal>
#include <cstdlib>
#include <string>

#include "cmd/bridge/bridge.hpp"
#include "cmd/bridge/glpi.hpp"
#include "lib/httpserver.hpp"
#include "lib/log.hpp"

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

tarnwick::http::asio::awaitable<tarnwick::http::response> handleHealth(tarnwick::http::request) {
  co_return tarnwick::http::emptyReply(tarnwick::http::bhttp::status::ok);
}

}  // namespace

int main() {
  using namespace tarnwick;
  // A log line written after the reader of standard error has gone fails (and is lost) rather
  // than ending the process, and so does a send to a peer that has closed.
  std::signal(SIGPIPE, SIG_IGN);

  const std::string listenSetting = env("BRIDGE_LISTEN");
  const std::string statusURL = env("BRIDGE_STATUS_URL");
  bridge b{.glpi = newGLPI(),
           .webhookToken = env("BRIDGE_WEBHOOK_TOKEN"),
           .statusURL = statusURL.empty() ? std::string(defaultStatusURL) : statusURL};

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
  if (auto bound = server.listen(listen); !bound) {
    log::line(log::value(bound.error()));
    return 1;
  }
  log::line(log::value(server.run(threads)));
  // Serving is over for good; whatever GLPI work is still in flight ends with the process.
  std::_Exit(1);
}
