/*
 * Formats HTTP/1.1 requests as plain strings, ready for a raw socket; the batch builder passes
 * each monitor's payload through the single-request one.
 */
#include "tests/support/requests.hpp"

#include <fmt/format.h>

#include "tests/support/kuma.hpp"

namespace tarnwick::testsupport {

std::string postWebhook(std::string_view body) {
  return fmt::format(
      "POST /webhook HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n{}",
      body.size(), body);
}

std::string get(std::string_view target) {
  return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", target);
}

std::vector<std::string> webhooks(const std::vector<std::string>& monitors, std::int64_t status) {
  std::vector<std::string> out;
  for (const std::string& monitor : monitors) out.push_back(postWebhook(webhook(monitor, status)));
  return out;
}

}  // namespace tarnwick::testsupport
