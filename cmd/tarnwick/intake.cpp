// The /webhook route: lets through the calls webhook.cpp admits, decodes the payload and hands
// its event to the records.
#include <utility>

#include "cmd/tarnwick/bridge.hpp"
#include "lib/offload.hpp"

namespace tarnwick {

namespace {

constexpr std::int64_t downStatus = 0;
constexpr std::int64_t upStatus = 1;

}  // namespace

std::optional<http::response> bridge::admit(const http::requestHead& head) const {
  return admitWebhook(head, settings_.webhookToken);
}

http::asio::awaitable<http::response> bridge::handle(http::request req) {
  auto event = decodeKumaWebhook(req.body());
  if (!event) co_return http::textError(http::bhttp::status::bad_request, "bad json");
  metrics_.event(event->Heartbeat.Status, !event->Monitor.Name.empty());
  if (event->Monitor.Name.empty()) co_return http::emptyReply(http::bhttp::status::accepted);
  const std::int64_t status = event->Heartbeat.Status;
  // Pending and maintenance heartbeats change nothing.
  if (status != downStatus && status != upStatus) {
    co_return http::emptyReply(http::bhttp::status::ok);
  }
  auto accept = [this, e = std::move(*event)](resultCallback<acceptance> answer) mutable {
    book_.accept(std::move(e), std::move(answer));
  };
  // With a state file an answer waits for its commit, and no longer than a stalled disk allows:
  // the event may still be written, and worked, after its 503. Without one a down waits for
  // GLPI, whose every call has a time limit of its own.
  const acceptance done = co_await whenCalledBackWithin<acceptance>(
      std::move(accept), book_.durable() ? commitPatience : glpiPatience, acceptance::storeSlow);
  switch (done) {
    case acceptance::stored:
      co_return http::emptyReply(http::bhttp::status::accepted);
    case acceptance::handled:
      co_return http::emptyReply(http::bhttp::status::ok);
    case acceptance::glpiFailed:
      co_return http::textError(http::bhttp::status::bad_gateway, "glpi error");
    case acceptance::notStored:
      co_return http::textError(http::bhttp::status::service_unavailable, "not stored");
    case acceptance::storeSlow:
      co_return http::textError(http::bhttp::status::service_unavailable, "store slow");
    case acceptance::storeGone:
      co_return http::textError(http::bhttp::status::service_unavailable, "state file gone");
    case acceptance::tooMany:
      co_return http::textError(http::bhttp::status::service_unavailable, "too many monitors");
    case acceptance::stopping:
      ++refusedWhileStopping_;
      co_return http::textError(http::bhttp::status::service_unavailable, "shutting down");
  }
  co_return http::textError(http::bhttp::status::internal_server_error, "internal server error");
}

}  // namespace tarnwick
