#pragma once
// The router: routes by the cleaned, percent-decoded request path, and what the router answers
// on its own (301 to the cleaned path, 404, 400 for a target it cannot read).

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "lib/replies.hpp"

namespace tarnwick::http {

namespace asio = boost::asio;

using request = bhttp::request<bhttp::string_body>;
using requestHead = bhttp::request_header<>;

struct route {
  std::string path;
  // The largest body the route reads; a larger one is answered 413 "request body too large".
  std::size_t bodyLimit = 1 << 20;
  // Looks at the request head before the body is read; an answer here is final.
  std::function<std::optional<response>(const requestHead&)> admit{};
  std::function<asio::awaitable<response>(request)> handle{};
};

// Cleans a request path: repeated slashes collapse, "." and ".." segments (also when written
// with percent escapes) are resolved, a trailing slash stays, the result starts with "/".
std::string cleanPath(std::string_view rawPath);

// The percent-decoded segments of a path, or nothing when an escape is malformed.
std::optional<std::vector<std::string>> decodedSegments(std::string_view rawPath);

class router {
 public:
  void add(route r);

  // What the router does with a request before any route sees it: an answer of its own
  // (301 to the cleaned path, 404, 400 for a malformed target), or the route to call.
  std::variant<response, const route*> resolve(const requestHead& head) const;

 private:
  std::vector<std::pair<std::vector<std::string>, route>> routes_;
};

}  // namespace tarnwick::http
