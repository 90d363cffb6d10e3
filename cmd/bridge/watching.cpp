#include "cmd/bridge/watching.hpp"

#include "lib/offload.hpp"

namespace tarnwick {

namespace {

std::optional<http::response> getOnly(const http::requestHead& head) {
  if (head.method() == http::bhttp::verb::get || head.method() == http::bhttp::verb::head) {
    return std::nullopt;
  }
  return http::textError(http::bhttp::status::method_not_allowed, "GET only");
}

http::response exposition(const bridgeMetrics& metrics) {
  http::response reply{http::bhttp::status::ok, 11};
  reply.set(http::bhttp::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
  reply.body() = metrics.exposition();
  reply.prepare_payload();
  return reply;
}

}  // namespace

http::router watchRoutes(bridge& b) {
  http::router routes;
  routes.add({.path = "/metrics",
              .bodyLimit = 0,
              .admit = getOnly,
              .handle = [&b](http::request) -> http::asio::awaitable<http::response> {
                co_return exposition(b.metrics);
              }});
  routes.add({.path = "/readyz",
              .bodyLimit = 0,
              .admit = getOnly,
              .handle = [&b](http::request) -> http::asio::awaitable<http::response> {
                // Asking GLPI blocks: never on an io thread, never behind an incident.
                auto ask = [&b] { return b.glpi.ready(); };
                const std::expected<void, std::string> ready =
                    co_await offload(b.probes.get_executor(), std::move(ask));
                if (ready) co_return http::emptyReply(http::bhttp::status::ok);
                co_return http::textError(http::bhttp::status::service_unavailable,
                                          "glpi: " + ready.error());
              }});
  return routes;
}

}  // namespace tarnwick
