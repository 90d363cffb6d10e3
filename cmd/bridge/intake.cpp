// The /webhook route: lets through the calls webhook.cpp admits, decodes the payload and hands
// named events to the incident handler.
#include <utility>

#include "cmd/bridge/bridge.hpp"
#include "lib/offload.hpp"

namespace tarnwick {

std::optional<http::response> bridge::admit(const http::requestHead& head) const {
  return admitWebhook(head, webhookToken);
}

http::asio::awaitable<http::response> bridge::handle(http::request req) {
  auto event = decodeKumaWebhook(req.body());
  if (!event) co_return http::textError(http::bhttp::status::bad_request, "bad json");
  metrics.event(event->Heartbeat.Status, !event->Monitor.Name.empty());
  if (event->Monitor.Name.empty()) co_return http::emptyReply(http::bhttp::status::accepted);
  auto work = [this, e = std::move(*event)] { return handleIncident(e); };
  http::response reply = co_await offload(incidents.get_executor(), std::move(work));
  co_return reply;
}

}  // namespace tarnwick
