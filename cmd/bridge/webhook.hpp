#pragma once
// Webhook intake short of the incident handler: Uptime Kuma's payload as tarnwick reads it, and
// which calls are let through to it. Nothing here talks to GLPI or counts, so the fuzz targets
// build it alone.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/httpserver.hpp"

namespace tarnwick {

// The Uptime Kuma webhook payload, as far as tarnwick reads it.
struct kumaWebhook {
  struct monitor {
    std::string Name;  // the key of the open-ticket map and the ticket's title
    std::string URL;
    std::string Type;
    // What rules and texts may use besides, read leniently: a payload is never refused for
    // one of these.
    std::string Hostname;
    std::string PathName;                                   // the group path, "Group / Sub / Name"
    std::vector<std::pair<std::string, std::string>> Tags;  // name, value ("" for none)
    bool operator==(const monitor&) const = default;
  };
  struct heartbeat {
    std::int64_t Status = 0;  // 0 down, 1 up, anything else ignored
    std::string Msg;
    std::string Time;           // opaque text, as Kuma sends it (UTC)
    std::string LocalDateTime;  // the same in Kuma's time zone, read leniently
    std::string Timezone;       // that zone's name, read leniently
    bool operator==(const heartbeat&) const = default;
  };
  monitor Monitor;
  heartbeat Heartbeat;
  std::string Msg;
  bool operator==(const kumaWebhook&) const = default;
};

// Decodes a webhook body; the error is the JSON reader's text.
std::expected<kumaWebhook, std::string> decodeKumaWebhook(std::string_view body);

// Orders two heartbeat times as Kuma writes them ("YYYY-MM-DD HH:mm:ss.SSS", UTC; a fraction of
// any length, or none): nothing when either is not of that form, and then only the order in
// which events came can tell.
std::optional<std::strong_ordering> compareKumaTimes(std::string_view a, std::string_view b);

// The largest webhook body read; Kuma's payloads are a few KiB.
inline constexpr std::size_t webhookBodyLimit = 1 << 20;

// Answers a webhook call from its head alone when it cannot go further: 405 for any method
// but POST, then 401 when `token` is set and the call does not carry it.
std::optional<http::response> admitWebhook(const http::requestHead& head, std::string_view token);

}  // namespace tarnwick
