/*
 * A small HTTP client over loopback sockets, for tests that choose the exact bytes they send.
 * connection::open() connects, send() writes the request and readReply() parses the status line,
 * headers and body. The parsers get their bytes through fill(), which appends to buffered_, and
 * take only their share from its front, so the start of a following reply is kept for the next
 * readReply(). One deadline, set in readReply(), is handed down through all of them.
 * freeLoopbackPort() stands apart and finds a port for a server yet to be started.
 */
#include "tests/support/rawhttp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>
#include <utility>

#include "tests/support/eventually.hpp"

namespace tarnwick::testsupport {

namespace {

using steady = std::chrono::steady_clock;

// Reads errno, so it has to run before another call, such as close(), can change it.
std::string errnoText(std::string_view call) {
  return std::string(call) + ": " + std::strerror(errno);
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return at;
}

// Strips only spaces and tabs, the optional whitespace HTTP allows around a header value.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values, which a plain char above 127 may have, hence the
  // cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::expected<reply, std::string> parseStatusLine(std::string_view line) {
  // "HTTP/1.1 200 OK"; the reason may be empty.
  const std::size_t firstSpace = line.find(' ');
  // There must be room for the space and three digits: in "HTTP/1.1 200" the space is at 8 and the
  // size is 12, just enough.
  if (firstSpace == std::string_view::npos || line.size() < firstSpace + 4) {
    return std::unexpected("bad status line: " + std::string(line));
  }
  reply r;
  r.version = std::string(line.substr(0, firstSpace));
  const std::string_view code = line.substr(firstSpace + 1, 3);
  const auto parsed = std::from_chars(code.data(), code.data() + code.size(), r.status);
  // The parse must reach the end of the code, or "20x" would pass as 20.
  if (parsed.ec != std::errc{} || parsed.ptr != code.data() + code.size()) {
    return std::unexpected("bad status line: " + std::string(line));
  }
  // The reason starts after the space that follows the code, at 8 + 5 = 13 in "HTTP/1.1 200 OK".
  if (line.size() > firstSpace + 5) r.reason = std::string(line.substr(firstSpace + 5));
  return r;
}

// HTTP gives these statuses no body whatever their headers say, so waiting for one would only run
// into the deadline.
bool bodyless(int status) {
  return status / 100 == 1 || status == 204 || status == 304;
}

}  // namespace

// Two names that differ only in case sort as equal, so a container ordered by this finds
// "content-length" under "Content-Length".
bool caselessLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) <
           std::tolower(static_cast<unsigned char>(y));
  });
}

std::optional<std::string> reply::header(std::string_view name) const {
  const std::string key(name);
  // A repeated header gives nothing, as a missing one does, so that no value is picked from
  // several.
  if (headers.count(key) != 1) return std::nullopt;
  return headers.find(key)->second;
}

namespace {

// The first local port the kernel hands to connections that do not bind one.
unsigned firstEphemeralPort() {
  unsigned first = 32768;
  // If the file cannot be opened, the value set above stays.
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> first;
  return first;
}

// Whether a listener could bind 127.0.0.1:port (0: any port) now; the port it got.
std::uint16_t bindable(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // 0 stands for failure, as no socket is ever bound to port 0.
  if (fd < 0) return 0;
  sockaddr_in at = loopback(port);
  socklen_t size = sizeof(at);
  std::uint16_t got = 0;
  // After a bind to port 0, getsockname tells which port the kernel chose.
  if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size) == 0) {
    got = ntohs(at.sin_port);
  }
  close(fd);
  return got;
}

}  // namespace

std::uint16_t freeLoopbackPort() {
  // Ports below the ephemeral range are not handed to outgoing connections, so one is less likely
  // to be taken before the server binds it. With a range starting at 32768 the choice is from
  // 10000 to 32767.
  constexpr unsigned lowest = 10000;
  const unsigned below = firstEphemeralPort();
  if (below > lowest) {
    // One generator per thread needs no lock, and the random seed keeps test processes that run
    // side by side from trying the same ports in the same order.
    static thread_local std::mt19937 pick{std::random_device{}()};
    std::uniform_int_distribution<unsigned> ports(lowest, below - 1);
    for (int tries = 0; tries < 100; ++tries) {
      if (const std::uint16_t port = bindable(static_cast<std::uint16_t>(ports(pick)))) {
        return port;
      }
    }
  }
  // With no room below the range, or after 100 ports in use, the kernel chooses.
  return bindable(0);
}

std::expected<connection, std::string> connection::open(std::uint16_t port,
                                                        std::chrono::milliseconds patience) {
  return openFrom(port, "127.0.0.1", patience);
}

std::expected<connection, std::string> connection::openFrom(std::uint16_t port,
                                                            const std::string& source,
                                                            std::chrono::milliseconds patience) {
  const auto deadline = steady::now() + patience;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1) {
    return std::unexpected("not an IPv4 address: " + source);
  }
  // Retrying lets a test connect to a server that is still starting. Each attempt takes a new
  // socket, since one whose connect failed cannot be relied on for another.
  for (;;) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errnoText("socket"));
    // The port in from is 0, so only the source address is fixed and the kernel picks the port.
    if (bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof(from)) != 0) {
      const std::string failure = errnoText("bind " + source);
      close(fd);
      return std::unexpected(failure);
    }
    const sockaddr_in at = loopback(port);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof(at)) == 0) {
      return connection(fd);
    }
    const std::string failure = errnoText("connect");
    close(fd);
    // Checked after the attempt, so zero patience still gives one try.
    if (steady::now() >= deadline) return std::unexpected(failure);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

connection::connection(connection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffered_(std::move(other.buffered_)) {}

connection& connection::operator=(connection&& other) noexcept {
  if (this != &other) {
    // The socket held so far would leak if its descriptor were simply overwritten.
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    buffered_ = std::move(other.buffered_);
  }
  return *this;
}

connection::~connection() {
  if (fd_ >= 0) close(fd_);
}

std::expected<void, std::string> connection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would otherwise end
    // the whole test process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errnoText("send"));
    }
    // send may take only part of the bytes, and the rest goes in the next pass.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// True means that bytes were added to buffered_, false that the server closed its side, and an
// error that time ran out or the socket failed. Callers decide whether a close is expected at that
// point.
std::expected<bool, std::string> connection::fill(steady::time_point deadline) {
  for (;;) {
    pollfd readable{.fd = fd_, .events = POLLIN, .revents = 0};
    const int ready = poll(&readable, 1, millisecondsUntil(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected(errnoText("poll"));
    if (ready == 0) return std::unexpected("timed out waiting for the server");
    std::array<char, 16 * 1024> chunk{};
    const ssize_t n = recv(fd_, chunk.data(), chunk.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errnoText("recv"));
    if (n == 0) return false;
    buffered_.append(chunk.data(), static_cast<std::size_t>(n));
    return true;
  }
}

std::expected<std::string, std::string> connection::readLine(steady::time_point deadline) {
  for (;;) {
    // Searching the whole buffer also finds a line end whose two bytes arrived in separate reads.
    if (const auto end = buffered_.find("\r\n"); end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 2);
      return line;
    }
    const auto more = fill(deadline);
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::unexpected("connection closed inside a line");
  }
}

std::expected<std::string, std::string> connection::readExactly(std::size_t size,
                                                                steady::time_point deadline) {
  while (buffered_.size() < size) {
    const auto more = fill(deadline);
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::unexpected("connection closed inside a body");
  }
  std::string out = buffered_.substr(0, size);
  buffered_.erase(0, size);
  return out;
}

std::expected<std::string, std::string> connection::readChunked(steady::time_point deadline) {
  std::string body;
  for (;;) {
    const auto sizeLine = readLine(deadline);
    if (!sizeLine) return std::unexpected(sizeLine.error());
    std::size_t size = 0;
    const std::string_view digits = sizeLine->substr(0, sizeLine->find(';'));
    const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
    if (parsed.ec != std::errc{}) return std::unexpected("bad chunk size: " + *sizeLine);
    if (size == 0) break;
    // The two extra bytes are the line end after the data: for a chunk of 5, "hello" and its line
    // end make 7, of which 5 are kept.
    auto data = readExactly(size + 2, deadline);
    if (!data) return std::unexpected(data.error());
    body.append(*data, 0, size);
  }
  for (;;) {  // trailers, up to the empty line
    const auto trailer = readLine(deadline);
    if (!trailer) return std::unexpected(trailer.error());
    if (trailer->empty()) return body;
  }
}

std::expected<reply, std::string> connection::readReply(bodyRule rule,
                                                        std::chrono::milliseconds patience) {
  const auto deadline = steady::now() + patience;
  const auto statusLine = readLine(deadline);
  if (!statusLine) return std::unexpected(statusLine.error());
  auto r = parseStatusLine(*statusLine);
  if (!r) return r;
  for (;;) {
    const auto line = readLine(deadline);
    if (!line) return std::unexpected(line.error());
    if (line->empty()) break;
    const std::size_t colon = line->find(':');
    if (colon == std::string::npos) return std::unexpected("bad header line: " + *line);
    r->headers.emplace(std::string(trimmed(std::string_view(*line).substr(0, colon))),
                       std::string(trimmed(std::string_view(*line).substr(colon + 1))));
  }
  // A reply to HEAD may announce a length and send no body, which the headers cannot show; the
  // caller has to pass bodyRule::none.
  if (rule == bodyRule::none || bodyless(r->status)) return r;

  const auto coding = r->header("Transfer-Encoding");
  // Looked at before Content-Length, because a transfer coding overrides it in HTTP.
  if (coding && lowered(*coding).find("chunked") != std::string::npos) {
    auto body = readChunked(deadline);
    if (!body) return std::unexpected(body.error());
    r->body = std::move(*body);
    return r;
  }
  if (const auto length = r->header("Content-Length")) {
    std::size_t size = 0;
    const auto parsed = std::from_chars(length->data(), length->data() + length->size(), size);
    if (parsed.ec != std::errc{}) return std::unexpected("bad Content-Length: " + *length);
    auto body = readExactly(size, deadline);
    if (!body) return std::unexpected(body.error());
    r->body = std::move(*body);
    return r;
  }
  // With neither header the body lasts until the server closes, so a connection that is kept open
  // ends in the timeout error.
  for (;;) {
    const auto more = fill(deadline);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
  }
  r->body = std::exchange(buffered_, {});
  return r;
}

bool connection::peerClosed(std::chrono::milliseconds patience) {
  const auto deadline = steady::now() + patience;
  for (;;) {
    pollfd readable{.fd = fd_, .events = POLLIN, .revents = 0};
    const int ready = poll(&readable, 1, millisecondsUntil(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    std::array<char, 4096> chunk{};
    const ssize_t n = recv(fd_, chunk.data(), chunk.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    // A reset counts as closed too, since a server that closes with unread input resets the
    // connection.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0) return false;
    // Arriving bytes mean that no close has been seen yet; they are kept for a later readReply().
    buffered_.append(chunk.data(), static_cast<std::size_t>(n));
    return false;
  }
}

std::expected<reply, std::string> roundTrip(std::uint16_t port, std::string_view bytes,
                                            std::chrono::milliseconds patience) {
  // patience only covers the reply, and connecting has its own default limit.
  auto conn = connection::open(port);
  if (!conn) return std::unexpected(conn.error());
  if (auto sent = conn->send(bytes); !sent) return std::unexpected(sent.error());
  return conn->readReply(bodyRule::byHeaders, patience);
}

}  // namespace tarnwick::testsupport
