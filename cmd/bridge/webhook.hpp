#pragma once
// Webhook intake: what tarnwick reads of Uptime Kuma's webhook payload, and how it decodes it.
// The /webhook route itself (the token check, the hand-over to the incident handler) belongs to
// the bridge record: webhook.cpp defines bridge::admit and bridge::handle.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tarnwick {

// The Uptime Kuma webhook payload, as far as tarnwick reads it.
struct kumaWebhook {
  struct monitor {
    std::string Name;  // the key of the open-ticket map and the ticket's title
    std::string URL;
    std::string Type;
  };
  struct heartbeat {
    std::int64_t Status = 0;  // 0 down, 1 up, anything else ignored
    std::string Msg;
    std::string Time;  // opaque text, as Kuma sends it
  };
  monitor Monitor;
  heartbeat Heartbeat;
  std::string Msg;
};

// Decodes a webhook body; the error is the JSON reader's text.
std::expected<kumaWebhook, std::string> decodeKumaWebhook(std::string_view body);

// The largest webhook body read; Kuma's payloads are a few KiB.
inline constexpr std::size_t webhookBodyLimit = 1 << 20;

}  // namespace tarnwick
