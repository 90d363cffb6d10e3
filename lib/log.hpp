#pragma once
// One line per event on standard error: "YYYY/MM/DD HH:MM:SS message".

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "lib/locks.hpp"

namespace tarnwick::log {

// Writes the message with the local date and time in front, as one write, so lines from
// concurrent tasks never interleave. A line feed is added when the message lacks one.
void line(std::string_view message);

// The stamped line as `line` writes it, at the given time (seconds since the epoch).
std::string stamped(std::string_view message, long long epochSeconds);

// A value from outside (a monitor name, a GLPI error text, an address) made safe to log: each
// byte below 0x20 and DEL is written as \xNN, so no value can end a line or forge one, and what
// is shown is cut at `valueLimit` bytes (never inside an escape or a UTF-8 character) and
// marked with `cutMarker`.
std::string value(std::string_view text);

inline constexpr std::size_t valueLimit = 1024;
inline constexpr std::string_view cutMarker = "\u2026(cut)";

// For an event that may come thousands of times a second: a line is due at its first time and
// then at most once a minute, telling how often it came since the last line. Safe to share
// between threads.
class throttled {
 public:
  // How many times the event came since the last line, this one included, when a line is due
  // now; nothing otherwise.
  std::optional<std::size_t> note();
  // How many times it came since its last line: what a line would still have to tell.
  std::size_t untold();

 private:
  static constexpr std::chrono::minutes every{1};
  checkedMutex mu_;
  std::optional<std::chrono::steady_clock::time_point> last_ GUARDED_BY(mu_);
  std::size_t count_ GUARDED_BY(mu_) = 0;
};

template <typename... Args>
void linef(fmt::format_string<Args...> format, Args&&... args) {
  line(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace tarnwick::log
