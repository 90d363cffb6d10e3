#include "lib/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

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

namespace {

// Where to cut a text of more than `limit` bytes: at the limit, or before the UTF-8 character
// that runs across it.
std::size_t cutAt(std::string_view text, std::size_t limit) {
  std::size_t at = limit;
  const auto continues = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  // A character is at most four bytes: past three continuation bytes it was no UTF-8 anyway.
  for (int back = 0; back < 3 && at > 0 && continues(text[at]); ++back) --at;
  return continues(text[at]) ? limit : at;
}

}  // namespace

std::string value(std::string_view text) {
  const bool cut = text.size() > valueLimit;
  if (cut) text = text.substr(0, cutAt(text, valueLimit));
  std::string out;
  out.reserve(text.size() + (cut ? cutMarker.size() : 0));
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", byte);
    } else {
      out.push_back(c);
    }
  }
  if (cut) out.append(cutMarker);
  return out;
}

std::optional<std::size_t> throttled::note() {
  const auto now = std::chrono::steady_clock::now();
  const std::lock_guard lock(mu_);
  ++count_;
  if (last_ && now - *last_ < every) return std::nullopt;
  last_ = now;
  return std::exchange(count_, 0);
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
