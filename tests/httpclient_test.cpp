// The HTTP client against the GLPI stand-in: what arrives on the wire (as the stand-in recorded
// it), how redirects are followed, TLS, the time limit, and the errors that stop a request.

#include "lib/httpclient.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/standin/glpistandin.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using headerFields = std::vector<std::pair<std::string, std::string>>;

// The tests of the time limit itself use the short one; every other test checks what a call
// does, not how fast, and a call under the sanitizers on a busy machine can take seconds.
constexpr auto shortLimit = 300ms;
constexpr auto roomyLimit = 10s;
constexpr std::string_view jsonBody = R"({"input":{"name":"web down"}})";

http::clientOptions limitedTo(std::chrono::milliseconds limit) {
  http::clientOptions options;
  options.timeLimit = limit;
  return options;
}

http::outgoing request(std::string method, std::string url, headerFields headers = {},
                       std::optional<std::string> body = std::nullopt) {
  return {std::move(method), std::move(url), std::move(headers), std::move(body)};
}

http::outgoing get(std::string url, headerFields headers = {}) {
  return request("GET", std::move(url), std::move(headers));
}

standin::fault redirect(int status, std::string location, std::chrono::milliseconds delay = 0ms) {
  standin::fault f;
  f.redirectStatus = status;
  f.redirectTo = std::move(location);
  f.delay = delay;
  return f;
}

standin::fault answer(int status, std::string body) {
  standin::fault f;
  f.status = status;
  f.body = std::move(body);
  return f;
}

standin::fault gzipped() {
  standin::fault f;
  f.gzip = true;
  return f;
}

standin::fault slow(std::chrono::milliseconds delay) {
  standin::fault f;
  f.delay = delay;
  return f;
}

standin::fault hanging() {
  standin::fault f;
  f.hang = true;
  return f;
}

http::clientOptions insecure() {
  http::clientOptions options;
  options.insecure = true;
  return options;
}

http::clientOptions trusting(std::string caFile) {
  http::clientOptions options;
  options.caFile = std::move(caFile);
  return options;
}

standin::options withTls() {
  standin::options opts;
  opts.tls = true;
  return opts;
}

std::size_t countOf(const standin::recordedRequest& request, std::string_view name) {
  std::size_t n = 0;
  for (const auto& field : request.headers) {
    n += field.first.size() == name.size() &&
         std::equal(
             name.begin(), name.end(), field.first.begin(),
             [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); });
  }
  return n;
}

// Sets an environment variable for the life of the object, then puts back what was there.
class environmentOverride {
 public:
  environmentOverride(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    setenv(name_.c_str(), value.c_str(), 1);
  }
  ~environmentOverride() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  environmentOverride(const environmentOverride&) = delete;
  environmentOverride& operator=(const environmentOverride&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class httpClientTest : public ::testing::Test {
 protected:
  standin::glpiStandin glpi;
  http::client client{limitedTo(roomyLimit)};

  std::string url(std::string_view path) const { return glpi.baseURL() + std::string(path); }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(glpi.port()); }

  // The one request the stand-in received.
  standin::recordedRequest only() const {
    const auto requests = glpi.requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? standin::recordedRequest{} : requests.front();
  }
};

// ---- on the wire ----

using httpClientWire = httpClientTest;

TEST_F(httpClientWire, HeadersArriveExactlyAsGivenAfterCurlsOwn) {
  const headerFields given = {{"Session-Token", "abc"}, {"App-Token", ""}, {"X-Mixed-Case", "v"}};
  ASSERT_TRUE(client.send(get(url("/getMyProfiles"), given)));

  headerFields want = {
      {"Host", hostPort()}, {"User-Agent", "tarnwick/0.1"}, {"Accept-Encoding", "gzip"}};
  want.insert(want.end(), given.begin(), given.end());
  // No Accept, Content-Type, Content-Length or Expect of curl's own.
  EXPECT_EQ(only().headers, want);
}

TEST_F(httpClientWire, ABodyGoesWithItsContentLengthAndNeverWithExpect) {
  struct Case {
    std::string name;
    std::string method;
    std::string body;
    std::optional<std::string> contentType;
  };
  const std::string json = "application/json";
  const std::vector<Case> cases = {
      {"a 2 KiB POST", "POST", std::string(2048, 'x'), json},
      // curl 7.88 asks for 100-continue only past 1 MiB of POST data.
      {"a POST past 1 MiB", "POST", std::string((1 << 20) + 1, 'x'), json},
      {"a PUT", "PUT", std::string(jsonBody), json},
      {"an empty POST", "POST", "", json},
      {"no Content-Type given, none from curl", "POST", "a=b", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    glpi.clearRequests();
    headerFields headers;
    if (c.contentType) headers.emplace_back("Content-Type", *c.contentType);
    ASSERT_TRUE(client.send(request(c.method, url("/Ticket"), headers, c.body)));
    const auto got = only();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.header("Content-Length"), std::to_string(c.body.size()));
    EXPECT_EQ(got.header("Content-Type"), c.contentType);
    EXPECT_LE(countOf(got, "Content-Type"), 1u);
    EXPECT_EQ(got.header("Expect"), std::nullopt);
  }
}

TEST_F(httpClientWire, AsksForGzipAndDecodesAGzipReply) {
  const auto plain = client.send(get(url("/getFullSession")));
  glpi.script(gzipped());
  const auto zipped = client.send(get(url("/getFullSession")));
  ASSERT_TRUE(plain) << plain.error();
  ASSERT_TRUE(zipped) << zipped.error();
  EXPECT_FALSE(plain->body.empty());
  EXPECT_EQ(zipped->body, plain->body);
  EXPECT_EQ(zipped->status, plain->status);
  for (const auto& got : glpi.requests()) EXPECT_EQ(got.header("Accept-Encoding"), "gzip");
}

TEST_F(httpClientWire, ProxyVariablesAreIgnored) {
  const std::string deadProxy = "http://127.0.0.1:1";
  std::vector<std::unique_ptr<environmentOverride>> overrides;
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    overrides.push_back(std::make_unique<environmentOverride>(name, deadProxy));
  }
  overrides.push_back(std::make_unique<environmentOverride>("no_proxy", "glpi.example"));

  const auto reply = client.send(get(url("/getFullSession")));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(only().target, "/apirest.php/getFullSession");
}

// ---- basic authorization from the URL ----

using httpClientAuth = httpClientTest;

TEST_F(httpClientAuth, CredentialsInTheUrlGoOutAsBasicUnlessAnAuthorizationIsGiven) {
  struct Case {
    std::string name;
    headerFields headers;
    std::string wantAuthorization;
  };
  const std::vector<Case> cases = {
      {"from the URL", {}, "Basic Z2xwaTpzM2NyZXQ="},
      {"ours replaces curl's", {{"Authorization", "user_token abc"}}, "user_token abc"},
  };
  const std::string withCredentials =
      "http://glpi:s3cret@" + hostPort() + "/apirest.php/initSession";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    glpi.clearRequests();
    ASSERT_TRUE(client.send(get(withCredentials, c.headers)));
    const auto got = only();
    EXPECT_EQ(countOf(got, "Authorization"), 1u);
    EXPECT_EQ(got.header("Authorization"), c.wantAuthorization);
  }
}

// ---- redirects ----

using httpClientRedirect = httpClientTest;

TEST_F(httpClientRedirect, MethodAndBodyAfterEachStatus) {
  struct Case {
    int status;
    std::string method;
    std::string location;
    std::string wantMethod;
    bool keepsBody;
  };
  const std::vector<Case> cases = {
      {301, "POST", "to", "GET", false}, {302, "POST", "/apirest.php/to", "GET", false},
      {303, "POST", "to", "GET", false}, {303, "PUT", "to", "GET", false},
      {302, "GET", "to", "GET", false},  {303, "HEAD", "to", "HEAD", false},
      {307, "POST", "to", "POST", true}, {307, "DELETE", "/apirest.php/to", "DELETE", true},
      {308, "PUT", "to", "PUT", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.status << " after " << c.method);
    glpi.clearRequests();
    glpi.script(redirect(c.status, c.location));
    const bool withBody = c.method != "GET" && c.method != "HEAD";
    auto outgoing = request(c.method, url("/from"), {{"Session-Token", "s"}});
    if (withBody) {
      outgoing.headers.emplace_back("Content-Type", "application/json");
      outgoing.body = std::string(jsonBody);
    }
    const auto reply = client.send(outgoing);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_NE(reply->status, c.status);

    const auto requests = glpi.requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto& next = requests[1];
    EXPECT_EQ(next.target, "/apirest.php/to");
    EXPECT_EQ(next.method, c.wantMethod);
    EXPECT_EQ(next.header("Session-Token"), "s");  // same host: headers follow
    const bool bodyArrives = withBody && c.keepsBody;
    EXPECT_EQ(next.body, bodyArrives ? jsonBody : "");
    EXPECT_EQ(next.header("Content-Type").has_value(), bodyArrives);
    EXPECT_EQ(next.header("Content-Length").has_value(), bodyArrives);
  }
}

TEST_F(httpClientRedirect, ARedirectStatusWithoutLocationIsTheAnswer) {
  struct Case {
    std::string name;
    standin::fault fault;
    std::string wantBody;
  };
  const std::vector<Case> cases = {
      {"no Location", answer(302, R"(["moved"])"), R"(["moved"])"},
      {"an empty Location", redirect(307, ""), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    glpi.clearRequests();
    glpi.script(c.fault);
    const auto reply = client.send(get(url("/from")));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, c.fault.status ? c.fault.status : c.fault.redirectStatus);
    EXPECT_EQ(reply->body, c.wantBody);
    EXPECT_EQ(glpi.requests().size(), 1u);
  }
}

TEST_F(httpClientRedirect, TenRequestsAtMost) {
  const std::string loop = url("/loop");
  glpi.script(redirect(302, loop), 9);
  ASSERT_TRUE(client.send(get(loop)));
  EXPECT_EQ(glpi.requests().size(), 10u);

  glpi.clearRequests();
  glpi.script(redirect(302, loop), 10);
  const auto reply = client.send(get(loop));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "GET \"" + loop + "\": stopped after 10 redirects");
  EXPECT_EQ(glpi.requests().size(), 10u);
}

TEST_F(httpClientRedirect, LeavingTheHostDropsTheCredentialsForGood) {
  struct Case {
    std::string name;
    std::string userInfo;
    headerFields headers;
  };
  const headerFields tokens = {{"App-Token", "app"}, {"Session-Token", "s"}, {"X-Keep", "k"}};
  headerFields tokensAndAuthorization = tokens;
  tokensAndAuthorization.emplace_back("Authorization", "user_token abc");
  const std::vector<Case> cases = {
      {"basic from the URL", "glpi:s3cret@", tokens},
      {"an Authorization header", "", tokensAndAuthorization},
  };
  const std::string port = std::to_string(glpi.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    glpi.clearRequests();
    // Away to another host name on the same stand-in, then back to the first one.
    glpi.script(redirect(307, "http://localhost:" + port + "/away"));
    glpi.script(redirect(302, "http://127.0.0.1:" + port + "/back"));
    const auto reply =
        client.send(get("http://" + c.userInfo + hostPort() + "/apirest.php/x", c.headers));
    ASSERT_TRUE(reply) << reply.error();

    const auto requests = glpi.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_TRUE(requests[0].header("Authorization"));
    EXPECT_EQ(requests[0].header("Session-Token"), "s");
    for (const std::size_t hop : {1u, 2u}) {
      SCOPED_TRACE(requests[hop].target);
      EXPECT_EQ(requests[hop].header("Authorization"), std::nullopt);
      EXPECT_EQ(requests[hop].header("App-Token"), std::nullopt);
      EXPECT_EQ(requests[hop].header("Session-Token"), std::nullopt);
      EXPECT_EQ(requests[hop].header("X-Keep"), "k");
    }
  }
}

// ---- TLS ----

class httpClientTls : public ::testing::Test {
 protected:
  standin::glpiStandin glpi{withTls()};

  std::expected<http::incoming, std::string> sendTo(std::string_view host,
                                                    http::clientOptions options) {
    options.timeLimit = roomyLimit;
    http::client client{std::move(options)};
    const std::string url =
        fmt::format("https://{}:{}/apirest.php/getFullSession", host, glpi.port());
    return client.send(get(url));
  }
};

TEST_F(httpClientTls, CertificateChecks) {
  struct Case {
    std::string name;
    std::string host;
    http::clientOptions options;
    bool wantOk;
  };
  const std::vector<Case> cases = {
      {"system roots do not know the stand-in", "127.0.0.1", {}, false},
      {"insecure skips the checks", "127.0.0.1", insecure(), true},
      {"its certificate as the root", "localhost", trusting(glpi.certificateFile()), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    glpi.clearRequests();
    const auto reply = sendTo(c.host, c.options);
    EXPECT_EQ(reply.has_value(), c.wantOk) << (reply ? "" : reply.error());
    EXPECT_EQ(glpi.requests().size(), c.wantOk ? 1u : 0u);
    if (!c.wantOk && !reply) {
      EXPECT_NE(reply.error().find("certificate"), std::string::npos) << reply.error();
    }
  }
}

TEST_F(httpClientTls, AHostTheCertificateDoesNotNameFails) {
  standin::options opts = withTls();
  opts.certificateForLocalhostOnly = true;
  const standin::glpiStandin localhostOnly{opts};
  http::client client{trusting(localhostOnly.certificateFile())};
  const auto reply = client.send(get(localhostOnly.baseURL() + "/getFullSession"));
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().find("subject name"), std::string::npos) << reply.error();
  EXPECT_TRUE(localhostOnly.requests().empty());
}

// ---- errors ----

using httpClientErrors = httpClientTest;

TEST_F(httpClientErrors, TheTimeLimitCoversTheWholeCall) {
  struct Case {
    std::string name;
    std::vector<standin::fault> faults;
  };
  const std::vector<Case> cases = {
      {"a hanging server", {hanging()}},
      // Each hop alone fits in the limit, the two together do not.
      {"a slow redirect, then a slow answer",
       {redirect(302, "/apirest.php/next", 200ms), slow(200ms)}},
  };
  http::client quick{limitedTo(shortLimit)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& fault : c.faults) glpi.script(fault);
    const auto reply = quick.send(get(url("/slow")));
    ASSERT_FALSE(reply);
    EXPECT_NE(reply.error().find("timeout"), std::string::npos) << reply.error();
  }
}

TEST_F(httpClientErrors, BadHeadersFailBeforeAnythingIsSent) {
  struct Case {
    std::string name;
    std::pair<std::string, std::string> header;
    std::string want;  // empty: the request goes out
  };
  const std::vector<Case> cases = {
      {"line feed in a token",
       {"Session-Token", "abc\ndef"},
       R"(invalid header field value for "Session-Token")"},
      {"carriage return", {"App-Token", "abc\r"}, R"(invalid header field value for "App-Token")"},
      {"delete", {"App-Token", "a\x7f"}, R"(invalid header field value for "App-Token")"},
      {"control character in a name",
       {"X-Bad\x01", "v"},
       R"(invalid header field name "X-Bad\x01")"},
      {"a tab is fine", {"X-Tab", "a\tb"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    glpi.clearRequests();
    const auto reply = client.send(get(url("/getFullSession"), {c.header}));
    if (c.want.empty()) {
      EXPECT_TRUE(reply) << reply.error();
      EXPECT_EQ(only().header(c.header.first), c.header.second);
      continue;
    }
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "GET \"" + url("/getFullSession") + "\": " + c.want);
    EXPECT_TRUE(glpi.requests().empty());
  }
}

// libcurl refuses a text option past 8 MB; a method that long is still a valid token.
TEST_F(httpClientErrors, AnOptionLibcurlRefusesFailsTheRequest) {
  const std::string method(8'000'001, 'M');
  const auto reply = client.send(request(method, url("/Ticket")));
  ASSERT_FALSE(reply);
  ASSERT_TRUE(reply.error().starts_with(method + " "));
  EXPECT_EQ(reply.error().substr(method.size()),
            " \"" + url("/Ticket") +
                "\": libcurl: option CUSTOMREQUEST: A libcurl function was given a bad argument");
  EXPECT_TRUE(glpi.requests().empty());
}

TEST_F(httpClientErrors, OnlyHttpAndHttpsUrls) {
  struct Case {
    std::string url;
    std::string wantScheme;
  };
  const std::vector<Case> cases = {
      {"glpi.example.org/apirest.php/initSession", ""},
      {"", ""},
      {"ftp://" + hostPort() + "/apirest.php/initSession", "ftp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto reply = client.send(get(c.url));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(),
              "GET \"" + c.url + "\": unsupported protocol scheme \"" + c.wantScheme + "\"");
  }
  EXPECT_TRUE(glpi.requests().empty());
}

TEST_F(httpClientErrors, NamesMethodAndUrlButNotThePassword) {
  const auto reply =
      client.send(request("POST", "http://glpi:s3cret@127.0.0.1:1/apirest.php/initSession",
                          {{"Content-Type", "application/json"}}, "{}"));
  ASSERT_FALSE(reply);
  const std::string prefix = R"(POST "http://glpi:***@127.0.0.1:1/apirest.php/initSession": )";
  EXPECT_TRUE(reply.error().starts_with(prefix)) << reply.error();
  EXPECT_GT(reply.error().size(), prefix.size());
  EXPECT_EQ(reply.error().find("s3cret"), std::string::npos);
}

TEST(httpClientRedacted, HidesOnlyThePassword) {
  struct Case {
    std::string url;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"https://user:pass@host/path", "https://user:***@host/path"},
      {"https://user:p:a@ss@host:8443/x?y", "https://user:***@host:8443/x?y"},
      {"https://user@host/path", "https://user@host/path"},
      {"https://host/path?mail=a:b@c", "https://host/path?mail=a:b@c"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::redacted(c.url), c.want) << c.url;
}

TEST_F(httpClientErrors, AReplyBodyPastTheLimitFails) {
  glpi.script(answer(200, std::string((16 << 20) + 1, 'x')));
  const auto reply = client.send(get(url("/getFullSession")));
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().find("16 MiB"), std::string::npos) << reply.error();
}

// ---- connections ----

using httpClientConnections = httpClientTest;

TEST_F(httpClientConnections, SequentialRequestsReuseOneConnection) {
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(client.send(get(url("/getFullSession")))) << i;
  }
  const auto requests = glpi.requests();
  ASSERT_EQ(requests.size(), 100u);
  for (const auto& got : requests) EXPECT_EQ(got.connection, requests.front().connection);
  EXPECT_EQ(glpi.connectionsAccepted(), 1u);
}

TEST_F(httpClientConnections, ConcurrentSendsAllSucceed) {
  constexpr int threads = 4;
  constexpr int perThread = 10;
  std::atomic<int> succeeded = 0;
  std::vector<std::jthread> senders;
  for (int t = 0; t < threads; ++t) {
    senders.emplace_back([&] {
      for (int i = 0; i < perThread; ++i) {
        succeeded += client.send(get(url("/getFullSession"))).has_value();
      }
    });
  }
  senders.clear();
  EXPECT_EQ(succeeded, threads * perThread);
  EXPECT_EQ(glpi.requests().size(), static_cast<std::size_t>(threads * perThread));
  // Kept-open connections pass between threads: never more than one per sender.
  EXPECT_LE(glpi.connectionsAccepted(), static_cast<std::uint64_t>(threads));
}

}  // namespace
}  // namespace tarnwick
