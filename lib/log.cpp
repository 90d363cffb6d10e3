#include "lib/log.hpp"

#include <unistd.h>

#include <algorithm>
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

bool isControl(unsigned char byte) {
  return byte < 0x20 || byte == 0x7F;
}

// The bytes of the piece of `text` that starts at `at`: a control byte, or a whole UTF-8
// character (a byte that starts none counts alone).
std::size_t pieceLength(std::string_view text, std::size_t at) {
  const auto byte = static_cast<unsigned char>(text[at]);
  if (byte < 0x80) return 1;
  const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
  if (at + length > text.size()) return 1;
  for (std::size_t i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return 1;
  }
  return length;
}

}  // namespace

std::string value(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), valueLimit) + cutMarker.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    const std::size_t length = isControl(byte) ? 1 : pieceLength(text, at);
    const std::size_t shown = isControl(byte) ? 4 : length;  // "\xNN"
    // Cut where the shown value would pass the limit, between pieces: never inside an escape
    // or a character.
    if (out.size() + shown > valueLimit) {
      out.append(cutMarker);
      return out;
    }
    if (isControl(byte)) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", byte);
    } else {
      out.append(text.substr(at, length));
    }
    at += length;
  }
  return out;
}

std::size_t throttled::untold() {
  const heldLock lock(mu_);
  return count_;
}

std::optional<std::size_t> throttled::note() {
  const auto now = std::chrono::steady_clock::now();
  const heldLock lock(mu_);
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
