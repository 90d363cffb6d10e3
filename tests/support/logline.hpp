#pragma once
// tarnwick's log lines: "YYYY/MM/DD HH:MM:SS message".

#include <optional>
#include <string>
#include <vector>

namespace tarnwick::testsupport {

// A log line's message, once its stamp is checked and cut off.
std::optional<std::string> logMessage(const std::string& line);

// The message of a line; a line without its stamp is kept whole, marked, so that it shows.
std::string messageOf(const std::string& line);
std::vector<std::string> messagesOf(const std::vector<std::string>& lines);

}  // namespace tarnwick::testsupport
