#pragma once
// Requests as a client writes them to tarnwick, byte for byte.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::testsupport {

std::string postWebhook(std::string_view body);
std::string get(std::string_view target);
// A webhook request for each monitor, all with the same status.
std::vector<std::string> webhooks(const std::vector<std::string>& monitors, std::int64_t status);

}  // namespace tarnwick::testsupport
