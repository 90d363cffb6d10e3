// The path cleaner on any text, and the router on any request target the HTTP parser lets
// through. The input is "METHOD TARGET" (no space: GET and the whole input as the target); the
// request head is what the server's parser makes of "METHOD TARGET HTTP/1.1". The router holds
// the service's two routes.
//
// Invariants: a cleaned path starts with "/", has no empty, "." or ".." segment (escaped dots
// included) and cleans to itself; a route is only chosen for a clean path whose decoded
// segments are the route's; a redirect goes to a path that is not redirected again.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "fuzz/invariants.hpp"
#include "lib/httpserver.hpp"

namespace {

namespace http = tarnwick::http;
using tarnwick::fuzz::require;

// A segment with its percent escapes decoded, read here apart from the router's own decoding;
// nothing when an escape is malformed.
std::optional<std::string> decoded(std::string_view segment) {
  std::string out;
  while (!segment.empty()) {
    if (segment.front() != '%') {
      out.push_back(segment.front());
      segment.remove_prefix(1);
      continue;
    }
    unsigned value = 0;
    const char* digits = segment.data() + 1;
    if (segment.size() < 3) return std::nullopt;
    const auto [end, failed] = std::from_chars(digits, digits + 2, value, 16);
    if (failed != std::errc{} || end != digits + 2) return std::nullopt;
    out.push_back(static_cast<char>(value));
    segment.remove_prefix(3);
  }
  return out;
}

// The decoded segments between the slashes of a path that starts with one.
std::optional<std::vector<std::string>> segmentsOf(std::string_view path) {
  std::vector<std::string> segments;
  for (std::string_view rest = path.substr(1);;) {
    const std::size_t slash = rest.find('/');
    auto segment = decoded(rest.substr(0, slash));
    if (!segment) return std::nullopt;
    segments.push_back(std::move(*segment));
    if (slash == std::string_view::npos) return segments;
    rest.remove_prefix(slash + 1);
  }
}

bool isDotSegment(std::string_view segment) {
  const auto name = decoded(segment);
  return name == "." || name == "..";
}

void checkCleaned(std::string_view raw) {
  const std::string cleaned = http::cleanPath(raw);
  require(cleaned.starts_with('/'), "cleaned path does not start with /");
  require(cleaned.find("//") == std::string::npos, "cleaned path has an empty segment");
  require(http::cleanPath(cleaned) == cleaned, "cleaning a cleaned path changed it");
  std::string_view rest = std::string_view(cleaned).substr(1);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    require(!isDotSegment(rest.substr(0, slash)), "cleaned path has a dot segment");
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
}

const http::router& serviceRoutes() {
  static const http::router routes = [] {
    http::router r;
    r.add({.path = "/webhook", .bodyLimit = 1 << 20});
    r.add({.path = "/healthz"});
    return r;
  }();
  return routes;
}

// The head as the server reads it, or nothing when the parser refuses the request line.
std::optional<http::requestHead> parsedHead(std::string_view method, std::string_view target) {
  const std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n\r\n";
  http::bhttp::request_parser<http::bhttp::empty_body> parser;
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(text), ec);
  if (ec || !parser.is_header_done()) return std::nullopt;
  return parser.get().base();
}

void checkResolved(std::string_view method, std::string_view target) {
  const auto head = parsedHead(method, target);
  if (!head) return;
  const auto resolved = serviceRoutes().resolve(*head);
  const std::string_view path = target.substr(0, target.find('?'));
  if (const auto* chosen = std::get_if<const http::route*>(&resolved)) {
    if (!target.starts_with('/')) return;
    require(segmentsOf(path) == segmentsOf((*chosen)->path), "a route was chosen for another path");
    require(method == "CONNECT" || http::cleanPath(path) == path,
            "a route was chosen for an unclean path");
    return;
  }
  const http::response& reply = std::get<http::response>(resolved);
  if (reply.result() != http::bhttp::status::moved_permanently) return;
  const std::string location(reply[http::bhttp::field::location]);
  require(location.starts_with('/'), "redirect to something other than a path");
  const auto followedHead = parsedHead(method, location);
  require(followedHead.has_value(), "redirect to a target the parser refuses");
  const auto followed = serviceRoutes().resolve(*followedHead);
  const auto* again = std::get_if<http::response>(&followed);
  require(!again || again->result() != http::bhttp::status::moved_permanently,
          "a redirect leads to another redirect");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t space = input.find(' ');
  std::string_view method = space == std::string_view::npos ? "GET" : input.substr(0, space);
  if (method.empty()) method = "GET";
  const std::string_view target = space == std::string_view::npos ? input : input.substr(space + 1);

  checkCleaned(input);
  checkCleaned(target);
  (void)http::decodedSegments(target);
  checkResolved(method, target);
  return 0;
}
