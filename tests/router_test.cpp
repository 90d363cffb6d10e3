// The router's view of a request target: path cleaning, percent-decoding, and what resolve
// answers on its own.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lib/httpserver.hpp"

namespace {

using namespace tarnwick::http;

// The cleaned path starts with a slash, even for empty input or "a/b", and keeps a trailing slash
// only if the client's path ended in one: "/a/b/.." gives "/a" while "/a/b/../" gives "/a/".
// Climbing stops at the root, so "/../../a" gives "/a".
TEST(cleanPath, collapsesSlashesAndResolvesDotSegments) {
  struct Case {
    std::string_view raw;
    std::string_view want;
  };
  // An escape matters here only when it makes a whole dot segment. "/a/%2e%2e%2e" is three dots,
  // an ordinary name, and stays escaped. A malformed escape is no error at this stage: in
  // "/a/%zz/.." the segment is simply removed by the dots after it. Refusing it is left to
  // resolve.
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/webhook", "/webhook"},
      {"//webhook", "/webhook"},
      {"/a//b///c", "/a/b/c"},
      {"/x/../webhook", "/webhook"},
      {"/a/./b/", "/a/b/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/..", "/"},
      {"/../../a", "/a"},
      {"/./", "/"},
      {"/webhook/", "/webhook/"},
      {"a/b", "/a/b"},
      // Escaped dots are dot segments too; other escapes are kept as the client wrote them.
      {"/a/%2e%2E/webhook", "/webhook"},
      {"/a/%2E/b", "/a/b"},
      {"/a/.%2e", "/"},
      {"/a/%2e%2e%2e", "/a/%2e%2e%2e"},
      {"/.../b", "/.../b"},
      {"/%77ebhook", "/%77ebhook"},
      {"/a/%zz/..", "/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(cleanPath(c.raw), c.want);
  }
}

// The path is split at slashes before it is decoded, so "/web%2Fhook" stays one segment,
// "web/hook", and cannot pass for two. The leading slash opens the first segment and each further
// slash one more, hence one empty segment for "/" and two segments for "/webhook/".
TEST(decodedSegments, decodesEachSegmentOnItsOwn) {
  using segments = std::vector<std::string>;
  struct Case {
    std::string_view raw;
    // One bad escape refuses the whole path: "/ok/%" gives nothing, although "ok" decodes.
    std::optional<segments> want;
  };
  // A plus stays a plus, as the form rule that turns it into a space is not applied to paths. Hex
  // digits count in either case.
  const Case cases[] = {
      {"/", segments{""}},
      {"/webhook", segments{"webhook"}},
      {"/webhook/", segments{"webhook", ""}},
      {"/a//b", segments{"a", "", "b"}},
      {"/%77ebhook", segments{"webhook"}},
      {"/web%2Fhook", segments{"web/hook"}},
      {"/a%20b/c+d", segments{"a b", "c+d"}},
      {"/%E2%82%ac", segments{"\xE2\x82\xAC"}},
      {"/%zz", std::nullopt},
      {"/%4", std::nullopt},
      {"/ok/%", std::nullopt},
      {"/%g0", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(decodedSegments(c.raw), c.want);
  }
}

// GoogleTest builds a new fixture for each TEST_F, so no test sees routes another has added.
class routerResolve : public ::testing::Test {
 protected:
  routerResolve() {
    for (const char* path : {"/webhook", "/healthz", "/a/b"}) routes.add({.path = path});
  }

  // Gives either the router's own response or the route it picked. The method goes in as text, so
  // a spelling such as "post" reaches the router unchanged. Version 11 is how Beast writes
  // HTTP/1.1.
  std::variant<response, const route*> resolve(std::string_view method, std::string_view target,
                                               unsigned version = 11) const {
    requestHead head;
    head.method_string(method);
    head.target(target);
    head.version(version);
    head.set(bhttp::field::host, "elsewhere.example");
    return routes.resolve(head);
  }

  router routes;
};

// The query, and the scheme and host of an absolute target, are dropped before matching.
// "/%77ebhook" is routed rather than redirected: cleaning keeps the escape, so the path is already
// clean, and decoding then makes it "/webhook".
TEST_F(routerResolve, picksTheRouteByDecodedPathAlone) {
  struct Case {
    std::string_view method;
    std::string_view target;
    std::string_view route;
  };
  const Case cases[] = {
      {"POST", "/webhook", "/webhook"},
      {"GET", "/webhook", "/webhook"},  // methods are the route's business, never the router's
      {"post", "/webhook", "/webhook"},
      {"GET", "/healthz?x=1", "/healthz"},
      {"POST", "/webhook?", "/webhook"},
      {"GET", "/%77ebhook", "/webhook"},
      {"GET", "/a/%62", "/a/b"},
      {"POST", "http://elsewhere.example/webhook?a=1", "/webhook"},
      {"GET", "https://other.example:8443/healthz", "/healthz"},
      {"CONNECT", "/webhook", "/webhook"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    const auto resolved = resolve(c.method, c.target);
    // This has to stop the test, since std::get below throws when the other alternative is held.
    // For the same reason the message reads the response only on failure.
    ASSERT_TRUE(std::holds_alternative<const route*>(resolved))
        << "answered " << std::get<response>(resolved).result_int();
    EXPECT_EQ(std::get<const route*>(resolved)->path, c.route);
  }
}

TEST_F(routerResolve, answersOnItsOwnWhenNoRouteShouldSeeTheRequest) {
  struct Case {
    std::string_view name;
    std::string_view method;
    std::string_view target;
    unsigned status;
    std::optional<std::string_view> location;
    std::string_view body;
  };
  // The rows fix the order of the checks: escapes are validated before cleaning, so "/a/../%zz" is
  // a 400 and not a redirect, and cleaning comes before the lookup. A redirect carries the cleaned
  // path with its query, without scheme or host, and an empty query loses its question mark.
  // CONNECT skips cleaning, so "//webhook" keeps its empty first segment and matches nothing.
  const Case cases[] = {
      {"repeated slash", "POST", "//webhook", 301, "/webhook", ""},
      {"dot-dot with query", "POST", "/x/../webhook?a=1", 301, "/webhook?a=1", ""},
      {"dot-dot, empty query", "POST", "/x/../webhook?", 301, "/webhook", ""},
      {"escaped dots", "GET", "/a/%2e%2e/healthz", 301, "/healthz", ""},
      {"escapes kept", "GET", "/x/..//%77ebhook", 301, "/%77ebhook", ""},
      {"absolute-form cleaned", "GET", "http://h.example//webhook?a=1", 301, "/webhook?a=1", ""},
      {"CONNECT is not cleaned", "CONNECT", "//webhook", 404, std::nullopt, "404 page not found\n"},
      {"trailing slash", "POST", "/webhook/", 404, std::nullopt, "404 page not found\n"},
      {"case matters", "POST", "/Webhook", 404, std::nullopt, "404 page not found\n"},
      {"escaped slash", "POST", "/web%2Fhook", 404, std::nullopt, "404 page not found\n"},
      {"unknown", "GET", "/other", 404, std::nullopt, "404 page not found\n"},
      {"root", "GET", "/", 404, std::nullopt, "404 page not found\n"},
      {"malformed escape", "GET", "/%zz", 400, std::nullopt, "bad request\n"},
      {"short escape", "GET", "/webhook%4", 400, std::nullopt, "bad request\n"},
      {"malformed before cleaning", "GET", "/a/../%zz", 400, std::nullopt, "bad request\n"},
      {"asterisk, OPTIONS", "OPTIONS", "*", 200, std::nullopt, ""},
      {"asterisk, GET", "GET", "*", 400, std::nullopt, "bad request\n"},
      {"relative path", "GET", "webhook", 400, std::nullopt, "bad request\n"},
      {"authority-form", "CONNECT", "elsewhere.example:443", 400, std::nullopt, "bad request\n"},
      {"not a scheme", "GET", "1http://h/webhook", 400, std::nullopt, "bad request\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto resolved = resolve(c.method, c.target);
    ASSERT_TRUE(std::holds_alternative<response>(resolved))
        << "routed to " << std::get<const route*>(resolved)->path;
    const response& r = std::get<response>(resolved);
    EXPECT_EQ(r.result_int(), c.status);
    EXPECT_EQ(r.body(), c.body);
    // The length is sent for an empty body too, as "0"; the 404 text gives "19", its newline
    // counted.
    EXPECT_EQ(r[bhttp::field::content_length], std::to_string(c.body.size()));
    if (c.location) {
      EXPECT_EQ(r[bhttp::field::location], *c.location);
    } else {
      // Counted rather than compared, because Beast's operator[] gives an empty string for a
      // header that is absent as well as for one that is empty.
      EXPECT_EQ(r.count(bhttp::field::location), 0u);
    }
    if (c.body.empty()) {
      EXPECT_EQ(r.count(bhttp::field::content_type), 0u);
    } else {
      EXPECT_EQ(r[bhttp::field::content_type], "text/plain; charset=utf-8");
      EXPECT_EQ(r["X-Content-Type-Options"], "nosniff");
    }
  }
}

}  // namespace
