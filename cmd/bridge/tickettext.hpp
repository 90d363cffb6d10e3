#pragma once
// The text of a new incident ticket.

#include <string>
#include <string_view>

#include "cmd/bridge/webhook.hpp"

namespace tarnwick {

// The eight-line text of a new ticket.
std::string ticketText(const kumaWebhook& event, std::string_view statusURL);

inline constexpr std::string_view defaultStatusURL = "https://status.example.org";

}  // namespace tarnwick
