#pragma once
// HTTP on a bare loopback socket, byte for byte, so tests see exactly what a server sends.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::testsupport {

struct caselessLess {
  bool operator()(std::string_view a, std::string_view b) const;
};

struct reply {
  std::string version;  // "HTTP/1.1"
  int status = 0;
  std::string reason;
  std::multimap<std::string, std::string, caselessLess> headers;
  std::string body;

  // The value of a header that occurs once; nothing when it is missing or repeated.
  std::optional<std::string> header(std::string_view name) const;
};

// How a reply's body is delimited: a reply to HEAD, and any 1xx, 204 or 304, has none.
enum class bodyRule { byHeaders, none };

// A loopback port nobody listened on a moment ago. It is picked below the range the kernel
// draws the local ports of outgoing connections from, so that the thousands of connections
// tests open in parallel cannot take it before the server the test starts binds it.
std::uint16_t freeLoopbackPort();

class connection {
 public:
  // Connects to 127.0.0.1:port, retrying until the server accepts or `patience` runs out.
  static std::expected<connection, std::string> open(
      std::uint16_t port, std::chrono::milliseconds patience = std::chrono::seconds(5));
  // The same from another loopback address (127.0.0.2, ...), as another client would.
  static std::expected<connection, std::string> openFrom(
      std::uint16_t port, const std::string& source,
      std::chrono::milliseconds patience = std::chrono::seconds(5));

  connection(connection&& other) noexcept;
  connection& operator=(connection&& other) noexcept;
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;
  ~connection();

  // Sends all the bytes; a peer that closes early is an error, never a signal.
  std::expected<void, std::string> send(std::string_view bytes);

  // Reads one reply: status line, headers, and the body by Content-Length, chunked coding, or
  // up to the end of the stream.
  std::expected<reply, std::string> readReply(
      bodyRule rule = bodyRule::byHeaders,
      std::chrono::milliseconds patience = std::chrono::seconds(5));

  // True when the peer closes (or resets) the connection within `patience` and sends nothing
  // more first.
  bool peerClosed(std::chrono::milliseconds patience = std::chrono::seconds(2));

  // Bytes received but not yet part of a reply read.
  const std::string& unread() const { return buffered_; }

 private:
  explicit connection(int fd) : fd_(fd) {}
  // Reads more into the buffer; false at the end of the stream, an error, or the deadline.
  std::expected<bool, std::string> fill(std::chrono::steady_clock::time_point deadline);
  std::expected<std::string, std::string> readLine(std::chrono::steady_clock::time_point deadline);
  std::expected<std::string, std::string> readExactly(
      std::size_t size, std::chrono::steady_clock::time_point deadline);
  std::expected<std::string, std::string> readChunked(
      std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buffered_;
};

// One request on a connection of its own, its reply wanted within `patience`.
std::expected<reply, std::string> roundTrip(
    std::uint16_t port, std::string_view bytes,
    std::chrono::milliseconds patience = std::chrono::seconds(5));

}  // namespace tarnwick::testsupport
