/*
 * Separates log messages from their timestamps; the marking and the list version both build on
 * logMessage().
 */
#include "tests/support/logline.hpp"

#include <regex>

namespace tarnwick::testsupport {

std::optional<std::string> logMessage(const std::string& line) {
  // Static, so the pattern is compiled once. "2026/05/02 07:15:30 ready" gives "ready".
  static const std::regex stamped(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
  std::smatch match;
  if (!std::regex_match(line, match, stamped)) return std::nullopt;
  return match[1].str();
}

std::string messageOf(const std::string& line) {
  return logMessage(line).value_or("UNSTAMPED " + line);
}

std::vector<std::string> messagesOf(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) out.push_back(messageOf(line));
  return out;
}

}  // namespace tarnwick::testsupport
