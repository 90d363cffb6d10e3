#pragma once
// The domain's event: what Uptime Kuma says of a monitor, as tarnwick reads it, decoded from
// Kuma's webhook payload and ordered by Kuma's own time. No HTTP here: the record, the rules,
// the texts and the stores use it without the server.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

}  // namespace tarnwick
