// Reading and resolving listen addresses. Binding them is the server's (httpserver.cpp).

#include "lib/listenaddress.hpp"

#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>

#include <fmt/format.h>

namespace tarnwick::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Only the first byte changes. The cast to unsigned char is needed because tolower is undefined
// for a negative char, which a non-ASCII byte can be.
std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string errnoText(const error_code& ec) {
  return lowerFirst(ec.message());
}

std::string endpointText(const tcp::endpoint& at) {
  const std::string host = at.address().to_string();
  if (at.address().is_v6()) return fmt::format("[{}]:{}", host, at.port());
  return fmt::format("{}:{}", host, at.port());
}

namespace {

// Both fields are views into the address given to splitHostPort, so they must not outlive it.
struct hostPort {
  std::string_view host;
  std::string_view port;
};

std::string addressError(std::string_view address, std::string_view why) {
  return fmt::format("address {}: {}", address, why);
}

// Splits as operators are used to from other servers: the port follows the last colon, and an
// IPv6 host is written in brackets.
std::expected<hostPort, std::string> splitHostPort(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return std::unexpected(addressError(address, "missing port in address"));
  std::string_view host;
  // Where the searches for stray brackets begin. A bracketed host moves them past its own pair;
  // otherwise the whole address is searched, port included.
  std::size_t openFrom = 0;
  std::size_t closeFrom = 0;
  if (address.starts_with('[')) {
    const std::size_t end = address.find(']');
    if (end == std::string_view::npos)
      return std::unexpected(addressError(address, "missing ']' in address"));
    // This must precede the test below, which reads address[end + 1]. For "[::1]" the last colon
    // is inside the brackets, so finding a colon did not yet prove there is a port.
    if (end + 1 == address.size())
      return std::unexpected(addressError(address, "missing port in address"));
    // The last colon has to sit right after the bracket. "[::1]:80:90" has a colon there but a
    // later one too, so too many; "[::1]80" has none there, so the port is missing.
    if (end + 1 != colon) {
      const bool colonFollows = address[end + 1] == ':';
      return std::unexpected(addressError(
          address, colonFollows ? "too many colons in address" : "missing port in address"));
    }
    host = address.substr(1, end - 1);
    openFrom = 1;
    closeFrom = end + 1;
  } else {
    host = address.substr(0, colon);
    // An IPv6 address without brackets ends here: "::1" splits into host ":" and port "1", and the
    // host still holds a colon.
    if (host.find(':') != std::string_view::npos)
      return std::unexpected(addressError(address, "too many colons in address"));
  }
  if (address.find('[', openFrom) != std::string_view::npos)
    return std::unexpected(addressError(address, "unexpected '[' in address"));
  if (address.find(']', closeFrom) != std::string_view::npos)
    return std::unexpected(addressError(address, "unexpected ']' in address"));
  return hostPort{host, address.substr(colon + 1)};
}

// The reentrant lookup keeps its strings in scratch, so nothing is shared between threads. The
// port is a plain number in network byte order, converted before scratch goes away.
std::expected<std::uint16_t, std::string> serviceLookup(std::string_view name) {
  const std::string service(name);
  servent entry{};
  servent* found = nullptr;
  std::array<char, 1024> scratch{};
  const int failed =
      getservbyname_r(service.c_str(), "tcp", &entry, scratch.data(), scratch.size(), &found);
  // No match can come back as success with a null entry, so both are tested.
  if (failed != 0 || found == nullptr) {
    return std::unexpected(fmt::format("lookup tcp/{}: unknown port", name));
  }
  return ntohs(static_cast<std::uint16_t>(found->s_port));
}

// A decimal port, with an optional sign as other servers accept it, or a service name; empty
// means any free port.
std::expected<std::uint16_t, std::string> listenPort(std::string_view port) {
  std::string_view digits = port;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // True for no digits as well, so "" and a lone sign give port 0. A name is looked up with its
  // sign still on.
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return serviceLookup(port);
  }
  unsigned long value = 0;
  for (const char digit : digits) {
    value = value * 10 + static_cast<unsigned long>(digit - '0');
    // Tested after each digit, so value never exceeds 655359 and cannot overflow, however long the
    // text: "65536" fails at its last digit.
    if (value > 0xFFFF) return std::unexpected(addressError(port, "invalid port"));
  }
  // "-0" passes as 0, while "-80" is refused.
  if (negative && value != 0) return std::unexpected(addressError(port, "invalid port"));
  return static_cast<std::uint16_t>(value);
}

using addrinfoList = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

std::string lookupError(int code) {
  if (code == EAI_NONAME || code == EAI_NODATA) return "no such host";
  // errno holds the cause only for EAI_SYSTEM, and only until another call changes it, so this
  // runs straight after getaddrinfo.
  if (code == EAI_SYSTEM) return errnoText(error_code(errno, boost::system::system_category()));
  return lowerFirst(gai_strerror(code));
}

// An IP literal as it is, a name by its first IPv4 address, else its first IPv6 one; no host
// means every interface.
std::expected<asio::ip::address, std::string> listenHost(std::string_view host) {
  if (host.empty()) return asio::ip::address_v6::any();
  const std::string name(host);
  error_code literalError;
  const asio::ip::address literal = asio::ip::make_address(name, literalError);
  if (!literalError) return literal;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type, so an address is not listed again for each of the others.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int code = getaddrinfo(name.c_str(), nullptr, &hints, &found); code != 0) {
    return std::unexpected(fmt::format("lookup {}: {}", host, lookupError(code)));
  }
  // Frees the list on every return below; the addresses are copied out first.
  const addrinfoList list(found, &freeaddrinfo);
  std::optional<asio::ip::address> v6;
  for (const addrinfo* at = list.get(); at != nullptr; at = at->ai_next) {
    // An IPv4 entry wins at once, even after IPv6 ones; the first IPv6 address is only kept until
    // the list ends.
    if (at->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(at->ai_addr);
      return asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
    }
    if (at->ai_family == AF_INET6 && !v6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(at->ai_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::copy_n(in6->sin6_addr.s6_addr, bytes.size(), bytes.begin());
      // The scope id tells which interface a link-local address belongs to.
      v6 = asio::ip::address_v6(bytes, in6->sin6_scope_id);
    }
  }
  if (v6) return *v6;
  return std::unexpected(fmt::format("lookup {}: no such host", host));
}

}  // namespace

// The port is settled before the host, so a bad port fails without waiting for a name lookup,
// which can block.
std::expected<tcp::endpoint, std::string> resolveListen(std::string_view address) {
  const auto parts = splitHostPort(address);
  if (!parts) return std::unexpected("listen tcp: " + parts.error());
  const auto port = listenPort(parts->port);
  if (!port) return std::unexpected("listen tcp: " + port.error());
  const auto host = listenHost(parts->host);
  if (!host) return std::unexpected("listen tcp: " + host.error());
  return tcp::endpoint(*host, *port);
}

bool namesEveryInterface(std::string_view address) {
  const auto parts = splitHostPort(address);
  return parts && parts->host.empty();
}

}  // namespace tarnwick::http
