#include "lib/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace tarnwick::log {

std::string stamped(std::string_view message, long long epochSeconds) {
  std::time_t t = static_cast<std::time_t>(epochSeconds);
  std::tm local{};
  localtime_r(&t, &local);
  std::string out =
      fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  out.append(message);
  if (out.back() != '\n') out.push_back('\n');
  return out;
}

std::string value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", byte);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void line(std::string_view message) {
  const std::string out = stamped(message, static_cast<long long>(std::time(nullptr)));
  // One write call per line; a short write to a full pipe is finished, never interleaved by us.
  const char* p = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace tarnwick::log
