// The rules for each request of a redirect chain, without a server: which answers redirect, how
// the method and the body change, where a Location leads, and when credentials stay behind.
// What arrives on the wire after a redirect is checked in httpclient_test.cpp.

#include "lib/redirectrules.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tarnwick {
namespace {

using http::headerFields;

std::optional<std::string> headerOf(const http::hop& h, std::string_view name) {
  for (const auto& [field, value] : h.headers) {
    if (field == name) return value;
  }
  return std::nullopt;
}

// A hop to `url` as the client makes it from a request.
http::hop hopTo(std::string url, std::string method = "GET", headerFields headers = {},
                std::optional<std::string> body = std::nullopt) {
  auto to = http::parseTarget(std::move(url));
  EXPECT_TRUE(to) << to.error();
  auto login = to ? to->login : std::nullopt;
  return {.method = std::move(method),
          .to = to.value_or(http::target{}),
          .headers = std::move(headers),
          .body = std::move(body),
          .login = std::move(login)};
}

TEST(redirectRules, TheseStatusesRedirect) {
  struct Case {
    long status;
    bool redirects;
  };
  const Case cases[] = {
      {200, false}, {300, false}, {301, true},  {302, true}, {303, true},
      {304, false}, {305, false}, {306, false}, {307, true}, {308, true},
      {309, false}, {400, false}, {0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(http::isRedirect(c.status), c.redirects);
  }
}

TEST(redirectRules, MethodAndBodyAfterEachStatus) {
  struct Case {
    long status;
    std::string method;
    std::string wantMethod;
    bool keepsBody;
  };
  const Case cases[] = {
      {301, "POST", "GET", false},     {302, "POST", "GET", false},
      {303, "POST", "GET", false},     {303, "PUT", "GET", false},
      {302, "DELETE", "GET", false},   {301, "OPTIONS", "GET", false},
      {302, "GET", "GET", false},      {303, "HEAD", "HEAD", false},
      {301, "HEAD", "HEAD", false},    {307, "POST", "POST", true},
      {307, "DELETE", "DELETE", true}, {308, "PUT", "PUT", true},
      {308, "PATCH", "PATCH", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.status << " after " << c.method);
    const auto from = hopTo(
        "https://glpi.example/apirest.php/from", c.method,
        {{"content-type", "application/json"}, {"Content-Length", "2"}, {"Session-Token", "s"}},
        "{}");
    const auto next = http::redirectedHop(from, from.to.sent, c.status, "to");
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->method, c.wantMethod);
    EXPECT_EQ(next->body, c.keepsBody ? std::optional<std::string>("{}") : std::nullopt);
    EXPECT_EQ(headerOf(*next, "content-type").has_value(), c.keepsBody);
    EXPECT_EQ(headerOf(*next, "Content-Length").has_value(), c.keepsBody);
    EXPECT_EQ(headerOf(*next, "Session-Token"), "s");
    EXPECT_EQ(next->to.sent, "https://glpi.example/apirest.php/to");
  }
}

TEST(redirectRules, CredentialsStayWithTheFirstHostAndItsSubdomains) {
  struct Case {
    std::string name;
    std::string first;
    std::string location;
    bool keeps;
  };
  const Case cases[] = {
      {"same host", "https://glpi.example/a", "/b", true},
      {"same host, another port and scheme", "https://glpi.example/a", "http://glpi.example:8080/b",
       true},
      {"a sub-domain", "https://glpi.example/a", "https://api.GLPI.example/b", true},
      {"another host", "https://glpi.example/a", "https://other.example/b", false},
      {"a parent domain", "https://api.glpi.example/a", "https://glpi.example/b", false},
      {"the same address by another name", "http://127.0.0.1:8080/a", "http://localhost:8080/b",
       false},
      {"a host that only ends alike", "https://glpi.example/a", "https://evilglpi.example/b",
       false},
  };
  const headerFields sent = {{"Authorization", "user_token abc"},
                             {"app-token", "app"},
                             {"SESSION-TOKEN", "s"},
                             {"X-Keep", "k"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string first = c.first;
    first.insert(first.find("//") + 2, "glpi:s3cret@");
    const auto from = hopTo(first, "GET", sent);
    ASSERT_TRUE(from.login);
    const auto next = http::redirectedHop(from, from.to.sent, 302, c.location);
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->login.has_value(), c.keeps);
    EXPECT_EQ(headerOf(*next, "Authorization").has_value(), c.keeps);
    EXPECT_EQ(headerOf(*next, "app-token").has_value(), c.keeps);
    EXPECT_EQ(headerOf(*next, "SESSION-TOKEN").has_value(), c.keeps);
    EXPECT_EQ(headerOf(*next, "X-Keep"), "k");
  }
}

TEST(redirectRules, CredentialsOnceDroppedStayDropped) {
  const auto from = hopTo("https://glpi:s3cret@glpi.example/a", "GET", {{"App-Token", "app"}});
  const auto away = http::redirectedHop(from, from.to.sent, 307, "https://other.example/b");
  ASSERT_TRUE(away) << away.error();
  const auto back = http::redirectedHop(*away, from.to.sent, 307, "https://glpi.example/c");
  ASSERT_TRUE(back) << back.error();
  EXPECT_FALSE(back->login);
  EXPECT_EQ(headerOf(*back, "App-Token"), std::nullopt);
  // Nor does user information in a Location bring any: it is taken out of the URL sent.
  const auto named = http::redirectedHop(*away, from.to.sent, 307, "https://u:p@glpi.example/d");
  ASSERT_TRUE(named) << named.error();
  EXPECT_FALSE(named->login);
  EXPECT_EQ(named->to.sent, "https://glpi.example/d");
}

TEST(redirectRules, ALocationIsReadAgainstTheURLItAnswered) {
  struct Case {
    std::string location;
    std::string want;  // the URL, or the error
  };
  const std::string base = "https://glpi.example/apirest.php/Ticket/1?expand=1";
  const Case cases[] = {
      {"2", "https://glpi.example/apirest.php/Ticket/2"},
      {"../User/3", "https://glpi.example/apirest.php/User/3"},
      {"/other", "https://glpi.example/other"},
      {"?page=2", "https://glpi.example/apirest.php/Ticket/1?page=2"},
      {"//mirror.example/x", "https://mirror.example/x"},
      {"http://a.example:8080/z?q=1", "http://a.example:8080/z?q=1"},
      {"ftp://files.example/f", "ftp://files.example/f"},
      {"http://[::1", "failed to parse Location header \"http://[::1\": Bad IPv6 address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    const auto url = http::resolveLocation(base, c.location);
    EXPECT_EQ(url ? *url : url.error(), c.want);
  }
}

TEST(redirectRules, OnlyHttpAndHttpsTargets) {
  struct Case {
    std::string url;
    std::string want;  // "sent user:password", or the error
  };
  const Case cases[] = {
      {"https://glpi.example/apirest.php", "https://glpi.example/apirest.php -"},
      {"HTTP://glpi.example/", "http://glpi.example/ -"},
      {"https://glpi:s%40cret@glpi.example/x", "https://glpi.example/x glpi:s@cret"},
      {"https://glpi@glpi.example/x", "https://glpi.example/x glpi:"},
      {"/apirest.php/initSession", "unsupported protocol scheme \"\""},
      {"ftp://files.example/f", "unsupported protocol scheme \"ftp\""},
      {"glpi.example:443/x", "unsupported protocol scheme \"glpi.example\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto to = http::parseTarget(c.url);
    const std::string got =
        !to ? to.error()
            : to->sent + " " + (to->login ? to->login->user + ":" + to->login->password : "-");
    EXPECT_EQ(got, c.want);
  }
}

TEST(redirectRules, ARedirectToAnUnsupportedSchemeFails) {
  const auto from = hopTo("https://glpi.example/a");
  const auto next = http::redirectedHop(from, from.to.sent, 302, "ftp://files.example/f");
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error(), "unsupported protocol scheme \"ftp\"");
}

TEST(httpClientHosts, SameHostOrSubdomainComparesHostNamesOnly) {
  struct Case {
    std::string first;
    std::string next;
    bool want;
  };
  const std::vector<Case> cases = {
      {"https://glpi.example/apirest.php", "http://glpi.example:8443/other", true},
      {"https://GLPI.example/", "https://api.glpi.EXAMPLE/", true},
      {"https://glpi.example/", "https://a.b.glpi.example/", true},
      {"https://glpi.example/", "https://evilglpi.example/", false},
      {"https://glpi.example/", "https://glpi.example.evil/", false},
      {"https://api.glpi.example/", "https://glpi.example/", false},
      {"https://glpi.example/", "https://glpi.example@evil.example/", false},
      {"http://127.0.0.1:8080/", "http://localhost:8080/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first + " -> " + c.next);
    EXPECT_EQ(http::sameHostOrSubdomain(c.first, c.next), c.want);
  }
}

}  // namespace
}  // namespace tarnwick
