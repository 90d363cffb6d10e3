/*
 * Maps a request target to a stored route or to a reply of the router's own. The target is split
 * into path and query; a plain path is compared with the routes directly, without allocating.
 * Other paths are decoded first, which rejects malformed escapes, and are then cleaned: a path
 * that cleaning changes is answered with a redirect instead of a match. Routes are tried in the
 * order they were added, so the first of two equal ones wins.
 */
#include "lib/router.hpp"

#include <algorithm>

namespace tarnwick::http {

namespace {

struct targetParts {
  std::string_view path;
  std::string_view query;
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Two characters must follow the percent sign: "%4" at the end is malformed.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // "%2F" gives 2 * 16 + 15 = 47, a slash.
    out.push_back(static_cast<char>(high * 16 + low));
    // Skips the digits, and the result is not read again: "%2525" decodes to "%25".
    i += 2;
  }
  return out;
}

// The segments between slashes, as written; the leading slash opens the first one.
std::vector<std::string_view> rawSegments(std::string_view path) {
  // "/a/b/" gives "a", "b" and an empty last segment, so a trailing slash makes a different route.
  // Even an empty path gives one segment.
  if (path.starts_with('/')) path.remove_prefix(1);
  std::vector<std::string_view> segments;
  for (;;) {
    const std::size_t slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return segments;
    path.remove_prefix(slash + 1);
  }
}

enum class segmentKind { name, here, up };

// "." and ".." count once their escapes are read: "%2e%2E" is "..", so escaping the dots does
// not make them names.
segmentKind kindOf(std::string_view segment) {
  // Six characters is the longest spelling of "..", with both dots escaped, so longer segments
  // need no decoding.
  if (segment.empty() || segment.size() > 6) return segmentKind::name;
  const auto decoded = percentDecoded(segment);
  if (decoded == ".") return segmentKind::here;
  if (decoded == "..") return segmentKind::up;
  // A malformed escape also ends up here, as a name.
  return segmentKind::name;
}

bool isSchemeChar(char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return letter;
  return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The path of an absolute-form target ("http://host/path?query"); nothing when it is not one.
std::optional<std::string_view> absolutePath(std::string_view target) {
  const std::size_t colon = target.find("://");
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!isSchemeChar(target[i], i == 0)) return std::nullopt;
  }
  const std::string_view afterScheme = target.substr(colon + 3);
  const std::size_t pathStart = afterScheme.find_first_of("/?");
  if (pathStart == std::string_view::npos) return std::string_view{};
  return afterScheme.substr(pathStart);
}

std::optional<targetParts> splitTarget(std::string_view target) {
  if (!target.starts_with('/')) {
    const auto path = absolutePath(target);
    if (!path) return std::nullopt;
    target = *path;
  }
  // The first question mark splits: "/a?b?c" has the query "b?c".
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return targetParts{target, {}};
  return targetParts{target.substr(0, question), target.substr(question + 1)};
}

response badRequest() {
  return textError(bhttp::status::bad_request, "bad request");
}

// A path that cleaning leaves as it is and that has no escapes to decode: its raw segments are
// the ones routes are matched by. Nearly every request has one.
bool isPlain(std::string_view path) {
  if (!path.starts_with('/') || path.find('%') != std::string_view::npos) return false;
  if (path.find("//") != std::string_view::npos) return false;
  for (const std::string_view segment : {std::string_view("/./"), std::string_view("/../")}) {
    if (path.find(segment) != std::string_view::npos) return false;
  }
  // A dot segment at the very end has no slash after it, so the search above misses it.
  return !path.ends_with("/.") && !path.ends_with("/..");
}

// Whether a plain path's segments are `want`, without splitting the path into a list first.
bool plainSegmentsAre(const std::vector<std::string>& want, std::string_view path) {
  // Relies on the leading slash that isPlain has checked.
  path.remove_prefix(1);
  for (std::size_t i = 0;; ++i) {
    const std::size_t slash = path.find('/');
    // The count is tested first, so a path longer than the route never reads past the end of want.
    if (i == want.size() || want[i] != path.substr(0, slash)) return false;
    if (slash == std::string_view::npos) return i + 1 == want.size();
    path.remove_prefix(slash + 1);
  }
}

// The pointer leads into the router's own list, so adding a route later may leave it dangling.
template <typename Entry>
std::variant<response, const route*> foundOr404(Entry match, Entry end) {
  if (match == end) return textError(bhttp::status::not_found, "404 page not found");
  return &match->second;
}

}  // namespace

// Keeps a stack of segments that ".." pops: "/a/./b/../c/" becomes "/a/c/". Escapes in the kept
// names stay as written, so "/a%20b" does not change.
std::string cleanPath(std::string_view rawPath) {
  std::vector<std::string_view> kept;
  for (const std::string_view segment : rawSegments(rawPath)) {
    if (segment.empty()) continue;
    switch (kindOf(segment)) {
      case segmentKind::here:
        break;
      case segmentKind::up:
        // A ".." at the root is dropped: "/../a" becomes "/a".
        if (!kept.empty()) kept.pop_back();
        break;
      case segmentKind::name:
        kept.push_back(segment);
        break;
    }
  }
  std::string cleaned;
  cleaned.reserve(rawPath.size() + 1);
  // Kept segments are never empty, so the result cannot begin with "//", which a client would read
  // as the start of a host name.
  for (const std::string_view segment : kept) cleaned.append("/").append(segment);
  if (cleaned.empty()) return "/";
  if (rawPath.ends_with('/')) cleaned.push_back('/');
  return cleaned;
}

// Splits before decoding, so an escaped slash stays inside its segment: "/a%2Fb" is the single
// segment "a/b".
std::optional<std::vector<std::string>> decodedSegments(std::string_view rawPath) {
  std::vector<std::string> segments;
  for (const std::string_view raw : rawSegments(rawPath)) {
    auto decoded = percentDecoded(raw);
    if (!decoded) return std::nullopt;
    segments.push_back(std::move(*decoded));
  }
  return segments;
}

// The route's path is not decoded, while the request's is: a route has to be given with its plain
// characters.
void router::add(route r) {
  const std::vector<std::string_view> raw = rawSegments(r.path);
  // The segments are views into r.path, so they are copied into strings before r is moved away.
  routes_.emplace_back(std::vector<std::string>(raw.begin(), raw.end()), std::move(r));
}

std::variant<response, const route*> router::resolve(const requestHead& head) const {
  const std::string_view target = head.target();
  // The asterisk form is about the server as a whole and names no path; only OPTIONS may use it.
  if (target == "*") {
    if (head.method() == bhttp::verb::options) return emptyReply(bhttp::status::ok);
    return badRequest();
  }
  const auto parts = splitTarget(target);
  if (!parts) return badRequest();
  if (isPlain(parts->path)) {
    return foundOr404(
        std::find_if(routes_.begin(), routes_.end(),
                     [&](const auto& entry) { return plainSegmentsAre(entry.first, parts->path); }),
        routes_.end());
  }
  // Comes before cleaning, so a malformed escape is answered 400 and not redirected.
  const auto segments = decodedSegments(parts->path);
  if (!segments) return badRequest();
  // A CONNECT target is no resource path, so it is matched as sent.
  if (head.method() != bhttp::verb::connect) {
    std::string cleaned = cleanPath(parts->path);
    if (cleaned != parts->path) {
      // The redirect carries the query along unchanged; a bare "?" with nothing after it is lost.
      if (!parts->query.empty()) cleaned.append("?").append(parts->query);
      return movedPermanently(cleaned);
    }
  }
  return foundOr404(std::find_if(routes_.begin(), routes_.end(),
                                 [&](const auto& entry) { return entry.first == *segments; }),
                    routes_.end());
}

}  // namespace tarnwick::http
