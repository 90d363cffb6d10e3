#pragma once
// What each request of a redirect chain sends. The client follows redirects itself rather than
// letting libcurl do it, because which headers may follow a redirect to another host is our
// rule: which answers redirect, how the method and the body change, where a Location leads,
// and when a request's credentials stay behind. No function here does any I/O.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::http {

using headerFields = std::vector<std::pair<std::string, std::string>>;

// The first request and the redirects after it, together.
inline constexpr int requestLimit = 10;

struct credentials {
  std::string user;
  std::string password;
};

// Where one request goes.
struct target {
  std::string shown;  // as given or resolved, user information included
  std::string sent;   // what curl gets: without user information, which goes out as basic auth
  std::optional<credentials> login;
};

// One request of a chain.
struct hop {
  std::string method;
  target to;
  headerFields headers;
  std::optional<std::string> body;
  std::optional<credentials>
      login;                     // the first URL's, for as long as the chain stays with its host
  bool freshConnection = false;  // never on a connection kept open from before
};

// An http or https URL, its user information split off; the error says why it cannot be asked.
std::expected<target, std::string> parseTarget(std::string url);

// Whether an answer with this status and a Location is followed.
bool isRedirect(long status);

// The absolute URL a Location names, read against the URL that was answered with it.
std::expected<std::string, std::string> resolveLocation(const std::string& base,
                                                        const std::string& location);

// The request after `current` was answered `status` with `location`, in a chain whose first
// URL (as sent) is `firstURL`. 301, 302 and 303 turn every method but HEAD into GET and drop
// the body; a hop off the first host and its sub-domains drops the credentials for good.
std::expected<hop, std::string> redirectedHop(const hop& current, std::string_view firstURL,
                                              long status, const std::string& location);

// Whether `url` names the host of `firstURL` or one of its sub-domains (host names compared
// without regard to case, ports ignored). Only there do a request's credentials follow its
// redirects.
bool sameHostOrSubdomain(std::string_view firstURL, std::string_view url);

// Whether a header of that name is among them, names compared without regard to case.
bool hasHeader(const headerFields& headers, std::string_view name);

}  // namespace tarnwick::http
