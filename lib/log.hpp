#pragma once
// One line per event on standard error: "YYYY/MM/DD HH:MM:SS message".

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tarnwick::log {

// Writes the message with the local date and time in front, as one write, so lines from
// concurrent tasks never interleave. A line feed is added when the message lacks one.
void line(std::string_view message);

// The stamped line as `line` writes it, at the given time (seconds since the epoch).
std::string stamped(std::string_view message, long long epochSeconds);

// A value from outside (a monitor name, a GLPI error text) made safe to log: each byte below
// 0x20 and DEL is written as \xNN, so no value can end a line or forge one.
std::string value(std::string_view text);

template <typename... Args>
void linef(fmt::format_string<Args...> format, Args&&... args) {
  line(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace tarnwick::log
