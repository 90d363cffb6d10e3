#pragma once
// HTTP/1.1 over plain loopback sockets, just enough for the helpers: requests written by hand,
// replies framed by Content-Length (tarnwick and the stand-in always send one).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::bench {

// CLOCK_MONOTONIC in nanoseconds.
std::int64_t monotonicNanos();
double secondsBetween(std::int64_t fromNanos, std::int64_t toNanos);

class descriptor {
 public:
  explicit descriptor(int fd) : fd_(fd) {}
  descriptor(descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  descriptor& operator=(descriptor&& other) noexcept;
  descriptor(const descriptor&) = delete;
  descriptor& operator=(const descriptor&) = delete;
  ~descriptor();
  int get() const { return fd_; }

 private:
  int fd_;
};

// A port a listener could bind on 127.0.0.1 now, below the kernel's range for outgoing
// connections (whose local ends may hold a port nothing listens on); 0 when none is found.
std::uint16_t freeLoopbackPort();

// A TCP socket to 127.0.0.1:port. Blocking connects completely; non-blocking may still be
// connecting when it returns.
std::expected<descriptor, std::string> connectLoopback(std::uint16_t port, bool blocking);
// The same from another loopback address (127.0.0.2, ...), as another client would connect.
std::expected<descriptor, std::string> connectLoopbackFrom(std::uint16_t port,
                                                           std::string_view source, bool blocking);
std::expected<void, std::string> makeNonBlocking(const descriptor& socket);
// `count` connections, each connected (blocking) and then made non-blocking.
std::expected<std::vector<descriptor>, std::string> connectMany(std::uint16_t port,
                                                                long long count);
// Has the kernel stamp each segment as it arrives (SO_TIMESTAMPNS): exchangeAll then takes a
// reply's arrival from the stamp, not from when it came round to reading it.
std::expected<void, std::string> stampArrivals(const descriptor& socket);

std::string httpRequest(std::string_view method, std::string_view target,
                        std::string_view body = {});

struct reply {
  int status = 0;
  std::string body;
  // exchangeAll only, by CLOCK_MONOTONIC: when its request began to go out, and when its last
  // byte came in (as the kernel stamped it on a socket given to stampArrivals).
  std::int64_t sentNanos = 0;
  std::int64_t arrivedNanos = 0;
};

// Cuts replies out of the bytes of one connection as they arrive.
class replyReader {
 public:
  void feed(std::string_view bytes) { buffer_.append(bytes); }
  // The next complete reply, nothing while it is incomplete, an error for bytes that are no
  // reply with a Content-Length.
  std::expected<std::optional<reply>, std::string> next();

 private:
  std::string buffer_;
};

// Sends requests[i] on sockets[i], all at once, and waits for one reply on each. The sockets
// are non-blocking and may still be connecting.
std::expected<std::vector<reply>, std::string> exchangeAll(std::span<const descriptor> sockets,
                                                           std::span<const std::string> requests,
                                                           std::int64_t deadlineNanos);

// One kept-open connection for requests made one after another.
class connection {
 public:
  static std::expected<connection, std::string> open(std::uint16_t port);
  static std::expected<connection, std::string> openFrom(std::uint16_t port,
                                                         std::string_view source);
  std::expected<reply, std::string> exchange(std::string_view request,
                                             std::int64_t patienceNanos = 10'000'000'000);

 private:
  explicit connection(descriptor socket) : socket_(std::move(socket)) {}
  descriptor socket_;
};

}  // namespace tarnwick::bench
