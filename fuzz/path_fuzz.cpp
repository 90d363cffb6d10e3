// The path cleaner on any text, and the router on any request target the HTTP parser lets
// through. The input is "METHOD TARGET" (no space: GET and the whole input as the target); the
// request head is what the server's parser makes of "METHOD TARGET HTTP/1.1". The router holds
// the service's two routes.
//
// Invariants: a cleaned path starts with "/", has no empty, "." or ".." segment (escaped dots
// included) and cleans to itself; a route is only chosen for a clean path whose decoded
// segments are the route's; a redirect goes to a path that is not redirected again.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

bool isDotSegment(std::string_view segment) {
  const auto decoded = http::decodedSegments("/" + std::string(segment));
  const bool dots =
      decoded && decoded->size() == 1 && (decoded->front() == "." || decoded->front() == "..");
  return dots || segment == "." || segment == "..";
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
    require(http::decodedSegments(path) == http::decodedSegments((*chosen)->path),
            "a route was chosen for another path");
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
