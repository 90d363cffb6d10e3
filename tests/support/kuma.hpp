#pragma once
// What Uptime Kuma sends: its webhook bodies, and the recovery note tarnwick writes for an up.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::testsupport {

inline constexpr std::int64_t down = 0;
inline constexpr std::int64_t up = 1;
// The heartbeat time of every webhook(); the fixtures carry times of their own.
inline constexpr std::string_view eventTime = "2026-05-02 07:15:30.250";

// A JSON body as Kuma's application/json preset sends it, for an http monitor.
std::string webhook(std::string_view monitor, std::int64_t status);
// ... sent at a heartbeat time of its own, "YYYY-MM-DD HH:mm:ss.SSS" (UTC): Kuma's time orders
// events that reach tarnwick out of order.
std::string webhookAt(std::string_view monitor, std::int64_t status, std::string_view time);
// ... whose monitor carries these tags (name, value), as Kuma lists them.
std::string webhook(std::string_view monitor, std::int64_t status,
                    const std::vector<std::pair<std::string, std::string>>& tags);
// The payload of Kuma's Test button: no monitor named.
std::string testNotification();
// Distinct monitor names that sort in the order made: "m0000", "m0001", ...
std::vector<std::string> monitorNames(std::size_t count, std::size_t from = 0);

// A body Kuma sent, kept under tests/fixtures/kuma/.
std::string fixture(std::string_view name);

std::string recoveryNote(std::string_view monitor, std::string_view time = eventTime);

}  // namespace tarnwick::testsupport
