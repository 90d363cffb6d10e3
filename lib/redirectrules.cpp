/*
 * Works out the next request of a redirect chain from the current one and the answer to it.
 * redirectedHop leads: it resolves the Location, has parseTarget check the result and split off
 * its user information, then adjusts a copy of the current hop. Hosts are compared with the
 * chain's first URL, not with the previous hop. URLs are taken apart and rebuilt by libcurl's URL
 * functions, and failures come back as error texts.
 */
#include "lib/redirectrules.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <initializer_list>
#include <memory>

#include "lib/quoted.hpp"

namespace tarnwick::http {

namespace {

// libcurl allocates both the handle and the texts it hands out, and each has its own function to
// free it.
struct urlCleanup {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct textCleanup {
  void operator()(char* text) const { curl_free(text); }
};
using urlHandle = std::unique_ptr<CURLU, urlCleanup>;
using curlText = std::unique_ptr<char, textCleanup>;

// Nothing for a part the URL lacks, which libcurl reports as an error code. The text is copied, so
// it outlives the handle.
std::optional<std::string> urlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, flags) != CURLUE_OK) return std::nullopt;
  const curlText text{raw};
  return std::string(text.get());
}

// The whole URL; the parts above may be missing, this one never is unless libcurl failed.
std::expected<std::string, std::string> urlText(CURLU* url) {
  char* raw = nullptr;
  if (const CURLUcode result = curl_url_get(url, CURLUPART_URL, &raw, 0)) {
    return std::unexpected(fmt::format("libcurl: {}", curl_url_strerror(result)));
  }
  const curlText text{raw};
  return std::string(text.get());
}

char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), lowerAscii);
  return out;
}

bool isLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The scheme as Go's URL parser finds it: a letter, then letters, digits, "+", "-" or ".", up
// to the first ":". Anything else before a ":" means there is none.
std::string schemeOf(std::string_view url) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    const char c = url[i];
    if (isLetter(c)) continue;
    const bool laterChar = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    // A digit or sign cannot come first: "1a:b" has no scheme, "a1:b" has "a1".
    if (laterChar && i > 0) continue;
    return c == ':' ? lowered(url.substr(0, i)) : std::string();
  }
  return {};
}

// Removes all fields of a listed name, repeated ones included.
void dropHeaders(headerFields& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const auto& field) {
    return std::ranges::any_of(
        names, [&](std::string_view name) { return boost::beast::iequals(field.first, name); });
  });
}

bool withinHost(std::string_view parent, std::string_view host) {
  if (parent.empty()) return false;
  if (host == parent) return true;
  // The dot before the suffix matters: "api.example.com" is within "example.com", "myexample.com"
  // is not.
  return host.size() > parent.size() && host.ends_with(parent) &&
         host[host.size() - parent.size() - 1] == '.';
}

std::optional<std::string> hostOf(std::string_view url) {
  const urlHandle parsed{curl_url()};
  if (!parsed) return std::nullopt;
  // libcurl needs a terminated string, which a view does not promise.
  const std::string text(url);
  // Other schemes are accepted because only the host is wanted here.
  if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME)) {
    return std::nullopt;
  }
  return urlPart(parsed.get(), CURLUPART_HOST).transform(lowered);
}

}  // namespace

std::expected<target, std::string> parseTarget(std::string url) {
  // Checked before libcurl parses, so that a URL without a scheme is refused here with an empty
  // name in quotes.
  if (const std::string scheme = schemeOf(url); scheme != "http" && scheme != "https") {
    return std::unexpected(fmt::format("unsupported protocol scheme {}", quoted(scheme)));
  }
  const urlHandle parsed{curl_url()};
  if (!parsed) return std::unexpected("libcurl: out of memory");
  if (const CURLUcode result = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0)) {
    return std::unexpected(curl_url_strerror(result));
  }
  // The URL is moved only now, after libcurl has taken its own copy.
  target out{.shown = std::move(url), .sent = {}, .login = {}};
  // Decoded, because basic auth carries the plain characters: "p%40ss" is sent as "p@ss".
  auto user = urlPart(parsed.get(), CURLUPART_USER, CURLU_URLDECODE);
  auto password = urlPart(parsed.get(), CURLUPART_PASSWORD, CURLU_URLDECODE);
  if (user || password) {
    out.login = credentials{.user = user.value_or(""), .password = password.value_or("")};
    // Setting a part to null removes it, so the URL read back below has no user information.
    for (const CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD}) {
      if (const CURLUcode result = curl_url_set(parsed.get(), part, nullptr, 0)) {
        return std::unexpected(fmt::format("libcurl: {}", curl_url_strerror(result)));
      }
    }
  }
  auto sent = urlText(parsed.get());
  if (!sent) return std::unexpected(std::move(sent.error()));
  out.sent = std::move(*sent);
  return out;
}

// Other 3xx codes, such as 304, are not followed.
bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::expected<std::string, std::string> resolveLocation(const std::string& base,
                                                        const std::string& location) {
  const urlHandle url{curl_url()};
  if (!url) return std::unexpected("libcurl: out of memory");
  if (const CURLUcode result = curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0)) {
    return std::unexpected(fmt::format("libcurl: {}", curl_url_strerror(result)));
  }
  // Any scheme parses here, so that an unsupported one is named by parseTarget.
  if (const CURLUcode result =
          curl_url_set(url.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME)) {
    return std::unexpected(fmt::format("failed to parse Location header {}: {}", quoted(location),
                                       curl_url_strerror(result)));
  }
  return urlText(url.get());
}

std::expected<hop, std::string> redirectedHop(const hop& current, std::string_view firstURL,
                                              long status, const std::string& location) {
  auto url = resolveLocation(current.to.shown, location);
  if (!url) return std::unexpected(std::move(url.error()));
  auto to = parseTarget(std::move(*url));
  if (!to) return std::unexpected(std::move(to.error()));
  // What is not changed below carries over, the freshConnection flag included.
  hop next = current;
  // 307 and 308 skip this and repeat the method and body: a POST answered 302 becomes a GET, one
  // answered 307 stays a POST.
  if (status == 301 || status == 302 || status == 303) {
    if (next.method != "GET" && next.method != "HEAD") next.method = "GET";
    next.body.reset();
    // These two described the body that was just dropped.
    dropHeaders(next.headers, {"Content-Type", "Content-Length"});
  }
  // Once dropped, the credentials stay dropped: a later hop back to the first host has none.
  if (!sameHostOrSubdomain(firstURL, to->sent)) {
    dropHeaders(next.headers, {"Authorization", "App-Token", "Session-Token"});
    // This is the first URL's login only; user information in the Location itself arrives in
    // to->login and is kept.
    next.login.reset();
  }
  next.to = std::move(*to);
  return next;
}

// A URL whose host cannot be read counts as foreign, so the credentials are dropped in doubt.
bool sameHostOrSubdomain(std::string_view firstURL, std::string_view url) {
  const auto parent = hostOf(firstURL);
  const auto host = hostOf(url);
  return parent && host && withinHost(*parent, *host);
}

bool hasHeader(const headerFields& headers, std::string_view name) {
  return std::ranges::any_of(
      headers, [&](const auto& field) { return boost::beast::iequals(field.first, name); });
}

}  // namespace tarnwick::http
