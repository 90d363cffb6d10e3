#include "cmd/tarnwick/watching.hpp"

namespace tarnwick {

namespace {

std::optional<http::response> getOnly(const http::requestHead& head) {
  if (head.method() == http::bhttp::verb::get || head.method() == http::bhttp::verb::head) {
    return std::nullopt;
  }
  return http::textError(http::bhttp::status::method_not_allowed, "GET only");
}

http::response exposition(std::string text) {
  http::response reply{http::bhttp::status::ok, 11};
  reply.set(http::bhttp::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
  reply.body() = std::move(text);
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
                co_return exposition(b.metricsText());
              }});
  routes.add({.path = "/readyz", .bodyLimit = 0, .admit = getOnly, .handle = [&b](http::request) {
                return b.readiness();
              }});
  return routes;
}

}  // namespace tarnwick
