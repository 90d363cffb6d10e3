#pragma once
// Webhook intake short of the incident handler: which calls are let through to the payload's
// decoder. Nothing here talks to GLPI or counts, so the fuzz targets build it alone.

#include <cstddef>
#include <optional>
#include <string_view>

#include "kuma/kumaevent.hpp"
#include "lib/httpserver.hpp"

namespace tarnwick {

// The largest webhook body read; Kuma's payloads are a few KiB.
inline constexpr std::size_t webhookBodyLimit = 1 << 20;

// Answers a webhook call from its head alone when it cannot go further: 405 for any method
// but POST, then 401 when `token` is set and the call does not carry it.
std::optional<http::response> admitWebhook(const http::requestHead& head, std::string_view token);

}  // namespace tarnwick
