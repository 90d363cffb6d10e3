/*
 * Drives HTTP exchanges over many loopback sockets from a single thread. Sockets are opened by
 * connectLoopbackFrom, directly or through its wrappers, and owned by descriptors that close them.
 * exchangeAll then polls them together, moving each from sending to receiving through its own
 * exchangeState until a replyReader cuts out a whole reply. Deadlines and send and arrival times
 * all use the monotonic clock, so they can be subtracted from one another. The first error ends an
 * exchange for the whole group.
 */
#include "bench/loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>

#include <fmt/format.h>

namespace tarnwick::bench {

namespace {

// Reads errno, so it has to run before another call can overwrite the failure.
std::string errnoText(std::string_view what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

// Field names in HTTP are case-insensitive. The casts matter because std::tolower is undefined for
// negative char values.
bool caselessEqual(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// The Content-Length of a reply head (status line and fields, without the blank line).
std::optional<std::size_t> contentLength(std::string_view head) {
  constexpr std::string_view name = "content-length:";
  // Starts at the first line break, which skips the status line. A head of a status line alone has
  // no break and gives nullopt.
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;) {
    const std::size_t start = at + 2;
    const std::size_t end = head.find("\r\n", start);
    // On the last field `end` is npos, and substr cuts the oversized count down to the rest of the
    // head; the loop then stops.
    const std::string_view line = head.substr(start, end - start);
    if (line.size() > name.size() && caselessEqual(line.substr(0, name.size()), name)) {
      std::string_view digits = line.substr(name.size());
      while (!digits.empty() && digits.front() == ' ') digits.remove_prefix(1);
      std::size_t value = 0;
      const auto [stop, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      if (ec != std::errc{}) return std::nullopt;
      return value;
    }
    at = end;
  }
  return std::nullopt;
}

// Rounds up, so poll does not wake just short of the deadline and spin with a timeout of 0:
// 2'500'000 ns left gives 3 ms. The cap of 1000 ms also keeps the value well inside an int; the
// caller simply polls again.
int millisUntil(std::int64_t deadlineNanos) {
  const std::int64_t left = deadlineNanos - monotonicNanos();
  return left <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(left / 1'000'000 + 1, 1000));
}

// One socket's part in exchangeAll.
struct exchangeState {
  std::size_t sent = 0;
  std::int64_t sentNanos = 0;
  replyReader reader;
  std::optional<reply> answer;
};

// A kernel arrival stamp (CLOCK_REALTIME) on the monotonic clock, or the time now without one.
std::int64_t arrivalNanos(msghdr& message) {
  // Control messages exist only if the socket went through stampArrivals; otherwise the loop finds
  // nothing and the time of reading is used.
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec stamp{};
    // Copied out because CMSG_DATA is not guaranteed to be aligned for a timespec.
    std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    const std::int64_t now = monotonicNanos();
    const auto nanos = [](const timespec& t) {
      return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
    };
    // The two clocks have different origins, so only the stamp's age is carried over. If the wall
    // clock reads 5 ms past the stamp, the arrival is 5 ms before `now`. Both clocks are read back
    // to back to keep the gap between them small.
    return now - (nanos(wall) - nanos(stamp));
  }
  return monotonicNanos();
}

std::expected<void, std::string> sendSome(int fd, std::string_view request, exchangeState& st) {
  int connectError = 0;
  socklen_t size = sizeof connectError;
  // A non-blocking connect reports its failure here, through SO_ERROR, once poll wakes the socket.
  // After the first byte has gone out the connection is known to stand, so the check is skipped.
  if (st.sent == 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &connectError, &size) == 0 &&
      connectError != 0) {
    return std::unexpected(fmt::format("connect: {}", std::strerror(connectError)));
  }
  // Taken again on each try until a byte is accepted, so waiting for room in the socket does not
  // count as reply time.
  if (st.sent == 0) st.sentNanos = monotonicNanos();
  // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; SIGPIPE would end the
  // process. A short write is normal, and exchangeAll keeps polling for POLLOUT until `sent`
  // reaches the request's size.
  const auto n = ::send(fd, request.data() + st.sent, request.size() - st.sent, MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {};
  if (n < 0) return std::unexpected(errnoText("send"));
  st.sent += static_cast<std::size_t>(n);
  return {};
}

std::expected<void, std::string> receiveSome(int fd, exchangeState& st) {
  std::array<char, 64 * 1024> chunk;
  // Room for one timestamp message, aligned as the CMSG macros need for reading headers in place.
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(timespec))> control;
  iovec into{chunk.data(), chunk.size()};
  msghdr message{};
  message.msg_iov = &into;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  const auto n = ::recvmsg(fd, &message, 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {};
  if (n < 0) return std::unexpected(errnoText("recv"));
  if (n == 0) return std::unexpected("the server closed the connection before replying");
  // One read per wake-up: a reply larger than the chunk or still on its way stays in the reader,
  // and the socket is polled again.
  st.reader.feed({chunk.data(), static_cast<std::size_t>(n)});
  auto got = st.reader.next();
  if (!got) return std::unexpected(got.error());
  st.answer = std::move(*got);
  if (st.answer) {
    // Set only when the reply is complete, so the arrival belongs to the read that brought its
    // last byte, not its first.
    st.answer->sentNanos = st.sentNanos;
    st.answer->arrivedNanos = arrivalNanos(message);
  }
  return {};
}

sockaddr_in loopbackAddress(std::uint16_t port) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return at;
}

// The probe socket closes on return, leaving the port free for the caller to use but not reserved.
bool bindable(std::uint16_t port) {
  const descriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return false;
  // As a listener binds: a port held only by connections in TIME_WAIT is free to it.
  const int on = 1;
  setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in at = loopbackAddress(port);
  return ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
}

}  // namespace

std::uint16_t freeLoopbackPort() {
  constexpr unsigned lowest = 10000;
  unsigned below = 32768;
  // The file's first number is the low end of the outgoing range: 32768 there means picking from
  // 10000 to 32767. If the file cannot be opened, `below` keeps its default.
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> below;
  // With the outgoing range starting this low, too few ports lie beneath it, so the pick goes up
  // to 59999 and may fall inside that range.
  if (below <= lowest + 1000) below = 60000;
  std::mt19937 pick{std::random_device{}()};
  std::uniform_int_distribution<unsigned> ports(lowest, below - 1);
  for (int tries = 0; tries < 100; ++tries) {
    const auto port = static_cast<std::uint16_t>(ports(pick));
    if (bindable(port)) return port;
  }
  return 0;
}

std::int64_t monotonicNanos() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Subtracts as integers first, since a double cannot hold every nanosecond count of a long uptime
// exactly.
double secondsBetween(std::int64_t fromNanos, std::int64_t toNanos) {
  return static_cast<double>(toNanos - fromNanos) / 1e9;
}

descriptor& descriptor::operator=(descriptor&& other) noexcept {
  if (this != &other) {
    // Closes the socket held so far, then leaves -1 in `other` so that one descriptor alone closes
    // the number taken over. Without the self check, assigning to itself would keep a number
    // already closed.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

descriptor::~descriptor() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<descriptor, std::string> connectLoopback(std::uint16_t port, bool blocking) {
  return connectLoopbackFrom(port, "127.0.0.1", blocking);
}

std::expected<descriptor, std::string> connectLoopbackFrom(std::uint16_t port,
                                                           std::string_view source, bool blocking) {
  sockaddr_in from{};
  from.sin_family = AF_INET;
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string sourceText(source);
  if (inet_pton(AF_INET, sourceText.c_str(), &from.sin_addr) != 1) {
    return std::unexpected(fmt::format("not an IPv4 address: {}", source));
  }
  const int flags = SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK);
  descriptor socket(::socket(AF_INET, flags, 0));
  if (socket.get() < 0) return std::unexpected(errnoText("socket"));
  const int on = 1;
  // Sends small requests at once instead of holding them back until earlier data is acknowledged,
  // which would show up in the measured times.
  setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (from.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) {
    // The port is picked at connect, as for any client, so that thousands of connections from
    // one source address share the ephemeral range the kernel gives them.
    setsockopt(socket.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
      return std::unexpected(errnoText(fmt::format("bind {}", source)));
    }
  }
  const sockaddr_in to = loopbackAddress(port);
  // EINPROGRESS is the normal answer of a non-blocking connect; whether it worked comes out later,
  // in sendSome.
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 &&
      !(errno == EINPROGRESS && !blocking)) {
    return std::unexpected(errnoText(fmt::format("connect 127.0.0.1:{}", port)));
  }
  return socket;
}

std::expected<void, std::string> makeNonBlocking(const descriptor& socket) {
  // The current flags are read first so that setting O_NONBLOCK keeps the others.
  const int flags = fcntl(socket.get(), F_GETFL);
  if (flags < 0 || fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return std::unexpected(errnoText("fcntl"));
  }
  return {};
}

std::expected<std::vector<descriptor>, std::string> connectMany(std::uint16_t port,
                                                                long long count) {
  std::vector<descriptor> sockets;
  sockets.reserve(static_cast<std::size_t>(count));
  for (long long i = 0; i < count; ++i) {
    // Connecting one at a time, each to completion, means a refused connection fails here and not
    // in a later exchange. On failure the vector closes those already open.
    auto socket = connectLoopback(port, true);
    if (!socket) return std::unexpected(socket.error());
    if (auto ok = makeNonBlocking(*socket); !ok) return std::unexpected(ok.error());
    sockets.push_back(std::move(*socket));
  }
  return sockets;
}

std::expected<void, std::string> stampArrivals(const descriptor& socket) {
  const int on = 1;
  if (setsockopt(socket.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
    return std::unexpected(errnoText("setsockopt SO_TIMESTAMPNS"));
  }
  return {};
}

std::string httpRequest(std::string_view method, std::string_view target, std::string_view body) {
  // Without a Connection field, HTTP/1.1 keeps the connection open, which later requests on the
  // socket rely on. Anything but a bodiless GET states its length, even when that is 0.
  if (body.empty() && method == "GET") {
    return fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", method, target);
  }
  return fmt::format(
      "{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n{}",
      method, target, body.size(), body);
}

// Bytes stay in the buffer until head and body are both whole, so an incomplete reply is parsed
// afresh on each call. For "HTTP/1.1 200 OK", "Content-Length: 2" and the body "ok", headEnd is
// 34, the body starts at 38, and 40 bytes are needed.
std::expected<std::optional<reply>, std::string> replyReader::next() {
  const std::size_t headEnd = buffer_.find("\r\n\r\n");
  if (headEnd == std::string::npos) return std::nullopt;
  const std::string_view head(buffer_.data(), headEnd);
  int status = 0;
  if (!head.starts_with("HTTP/1.1 ") ||
      std::from_chars(head.data() + 9, head.data() + head.size(), status).ec != std::errc{}) {
    return std::unexpected(fmt::format("not an HTTP/1.1 reply: {:.40}", head));
  }
  const auto length = contentLength(head);
  if (!length) return std::unexpected("a reply without Content-Length");
  const std::size_t bodyStart = headEnd + 4;
  if (buffer_.size() < bodyStart + *length) return std::nullopt;
  reply done{status, buffer_.substr(bodyStart, *length)};
  // `head` is a view into the buffer, so the erase comes last. Bytes past the body remain as the
  // start of the next reply.
  buffer_.erase(0, bodyStart + *length);
  return done;
}

std::expected<std::vector<reply>, std::string> exchangeAll(std::span<const descriptor> sockets,
                                                           std::span<const std::string> requests,
                                                           std::int64_t deadlineNanos) {
  // `requests` needs at least as many entries as `sockets`, as both are indexed by i. With no
  // sockets the result is empty and poll is never called.
  std::vector<exchangeState> states(sockets.size());
  std::vector<pollfd> waiting;
  // Answered sockets drop out of `waiting`, so its positions shift; `which` maps them back. With
  // socket 0 of three done, waiting[0] is socket 1.
  std::vector<std::size_t> which;
  for (;;) {
    waiting.clear();
    which.clear();
    for (std::size_t i = 0; i < sockets.size(); ++i) {
      if (states[i].answer) continue;
      const bool sending = states[i].sent < requests[i].size();
      waiting.push_back({sockets[i].get(), static_cast<short>(sending ? POLLOUT : POLLIN), 0});
      which.push_back(i);
    }
    if (waiting.empty()) break;
    if (monotonicNanos() >= deadlineNanos) {
      return std::unexpected(
          fmt::format("{} of {} replies missing at the deadline", waiting.size(), sockets.size()));
    }
    // A signal is no failure: the loop goes round and checks the deadline again.
    if (::poll(waiting.data(), waiting.size(), millisUntil(deadlineNanos)) < 0 && errno != EINTR) {
      return std::unexpected(errnoText("poll"));
    }
    for (std::size_t k = 0; k < waiting.size(); ++k) {
      // Error and hang-up events also pass this test, and the send or receive that follows turns
      // them into a message.
      if (waiting[k].revents == 0) continue;
      const std::size_t i = which[k];
      auto step = waiting[k].events == POLLOUT ? sendSome(sockets[i].get(), requests[i], states[i])
                                               : receiveSome(sockets[i].get(), states[i]);
      if (!step) return std::unexpected(step.error());
    }
  }
  std::vector<reply> replies;
  replies.reserve(states.size());
  // The loop above ends only when each state has an answer, so the dereference holds; replies keep
  // the order of the sockets.
  for (exchangeState& st : states) replies.push_back(std::move(*st.answer));
  return replies;
}

std::expected<connection, std::string> connection::open(std::uint16_t port) {
  return openFrom(port, "127.0.0.1");
}

std::expected<connection, std::string> connection::openFrom(std::uint16_t port,
                                                            std::string_view source) {
  auto socket = connectLoopbackFrom(port, source, false);
  if (!socket) return std::unexpected(socket.error());
  return connection(std::move(*socket));
}

std::expected<reply, std::string> connection::exchange(std::string_view request,
                                                       std::int64_t patienceNanos) {
  // exchangeAll takes whole strings, so the request is copied; the copy outlives the call. Its
  // reader lasts for this one exchange, so requests must not overlap on a connection.
  const std::string one(request);
  auto replies = exchangeAll({&socket_, 1}, {&one, 1}, monotonicNanos() + patienceNanos);
  if (!replies) return std::unexpected(replies.error());
  return std::move(replies->front());
}

}  // namespace tarnwick::bench
