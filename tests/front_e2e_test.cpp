// The service's front door, end to end: the real binary on a loopback port, spoken to in raw
// HTTP/1.x, so every byte it sends (status, headers, body, when it closes) is what is checked.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/standin/glpistandin.hpp"
#include "tests/support/logline.hpp"
#include "tests/support/process.hpp"
#include "tests/support/rawhttp.hpp"
#include "tests/support/runtoend.hpp"
#include "tests/support/startup.hpp"

namespace {

using namespace std::chrono_literals;
using tarnwick::testsupport::bodyRule;
using tarnwick::testsupport::connection;
using tarnwick::testsupport::logMessage;
using tarnwick::testsupport::process;
using tarnwick::testsupport::reply;

constexpr std::size_t mebibyte = 1 << 20;
constexpr std::string_view token = "s3cret";
// The service runs in a zone far from UTC, so that a "Date" written in local time shows.
constexpr std::string_view farFromUtc = "TZ=JST-9";

// A request as a client writes it; a body, even an empty one, brings its Content-Length.
std::string request(std::string_view method, std::string_view target,
                    std::optional<std::string_view> body = std::nullopt,
                    std::string_view moreHeaders = "", std::string_view version = "HTTP/1.1") {
  std::string out =
      fmt::format("{} {} {}\r\nHost: 127.0.0.1\r\n{}", method, target, version, moreHeaders);
  if (body) out += fmt::format("Content-Length: {}\r\n", body->size());
  out += "\r\n";
  if (body) out += *body;
  return out;
}

std::string chunked(std::string_view method, std::string_view target,
                    const std::vector<std::size_t>& chunkSizes) {
  std::string out = fmt::format(
      "{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n", method, target);
  for (const std::size_t size : chunkSizes) {
    out += fmt::format("{:x}\r\n", size);
    out.append(size, 'x');
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

// A POST whose body, under the given Transfer-Encoding, is a whole request of its own.
std::string codedRequest(std::string_view codings) {
  const std::string hidden = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  return fmt::format("POST /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: {}\r\n\r\n{}",
                     codings, hidden);
}

// The first line of every run names the address; fails the test when it does not come.
std::optional<std::string> readStartLine(process& service) {
  constexpr std::string_view opening = "tarnwick listening on ";
  const auto line = service.readLine(5s);
  const auto message = line ? logMessage(*line) : std::nullopt;
  if (!message || !message->starts_with(opening)) {
    ADD_FAILURE() << "no start line, got: " << line.value_or("(nothing)");
    return std::nullopt;
  }
  return message->substr(opening.size());
}

process spawnService(std::vector<std::string> environment) {
  environment.emplace_back(farFromUtc);
  auto spawned = process::spawn(TARNWICK_BINARY, environment);
  if (!spawned) throw std::runtime_error(spawned.error());
  return std::move(*spawned);
}

// A "Date" in IMF-fixdate, UTC, within a few minutes of now.
void expectCurrentHttpDate(const reply& r) {
  const auto date = r.header("Date");
  ASSERT_TRUE(date) << "no single Date header";
  static const std::regex imfFixdate(
      R"(^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d{2}:\d{2}:\d{2} GMT$)");
  ASSERT_TRUE(std::regex_match(*date, imfFixdate)) << *date;
  std::tm parsed{};
  ASSERT_NE(strptime(date->c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parsed), nullptr);
  EXPECT_LT(std::abs(static_cast<long long>(timegm(&parsed) - std::time(nullptr))), 300)
      << "Date is not the current UTC time: " << *date;
}

using headerList = std::vector<std::pair<std::string, std::string>>;

headerList textHeaders() {
  return {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
}

// One request on its own connection, and the whole reply it must get.
struct exchangeCase {
  std::string name;
  std::string request;
  int status;
  std::string body;
  headerList headers = {};
  std::vector<std::string> absent = {};
  bodyRule rule = bodyRule::byHeaders;
};

class front : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  // Returns once the service has answered: the start line comes before the port is bound, and
  // the serving threads are set up after that.
  void start(const std::vector<std::string>& environment) {
    std::vector<std::string> inZone = environment;
    inZone.emplace_back(farFromUtc);
    auto started = tarnwick::testsupport::startListening(inZone, {.startLimit = 10s});
    ASSERT_TRUE(started) << "the service did not come up: " << started.error();
    port_ = started->port;
    service_.emplace(std::move(started->child));
    // Closed by the service, so that its descriptor is gone once this returns.
    connection conn = connect();
    ASSERT_EQ(
        roundTrip(conn, request("GET", "/healthz", std::nullopt, "Connection: close\r\n")).status,
        200);
    ASSERT_TRUE(conn.peerClosed());
  }

  connection connect() {
    auto opened = connection::open(port_);
    if (!opened) throw std::runtime_error("cannot connect: " + opened.error());
    return std::move(*opened);
  }

  // Sends the bytes on `conn` and reads one reply; a reply that cannot be read fails the test.
  static reply roundTrip(connection& conn, std::string_view bytes,
                         bodyRule rule = bodyRule::byHeaders) {
    if (auto sent = conn.send(bytes); !sent) ADD_FAILURE() << sent.error();
    return readOne(conn, rule);
  }

  static reply readOne(connection& conn, bodyRule rule = bodyRule::byHeaders) {
    auto got = conn.readReply(rule);
    if (!got) {
      ADD_FAILURE() << "no reply: " << got.error();
      return {};
    }
    return std::move(*got);
  }

  // Each case on a connection of its own, with the checks every reply must pass.
  void runExchanges(const std::vector<exchangeCase>& cases) {
    for (const exchangeCase& c : cases) {
      SCOPED_TRACE(c.name);
      connection conn = connect();
      ASSERT_TRUE(conn.send(c.request));
      const auto got = conn.readReply(c.rule);
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->status, c.status);
      EXPECT_EQ(got->body, c.body);
      if (c.rule == bodyRule::byHeaders) {
        EXPECT_EQ(got->header("Content-Length"), std::to_string(c.body.size()));
      }
      for (const auto& [name, value] : c.headers) EXPECT_EQ(got->header(name), value) << name;
      for (const std::string& name : c.absent) EXPECT_FALSE(got->headers.contains(name)) << name;
      expectCurrentHttpDate(*got);
    }
  }

  std::uint16_t port_ = 0;
  std::optional<process> service_;
};

class frontWithToken : public front {
 protected:
  void SetUp() override { start({fmt::format("BRIDGE_WEBHOOK_TOKEN={}", token)}); }
};

TEST_F(front, answersEachRequestByRouteMethodAndBody) {
  const std::vector<exchangeCase> cases = {
      {"GET /healthz", request("GET", "/healthz"), 200, "", {}, {"Content-Type"}},
      {"POST /healthz", request("POST", "/healthz", ""), 200, "", {}, {"Content-Type"}},
      {"HEAD /healthz",
       request("HEAD", "/healthz"),
       200,
       "",
       {{"Content-Length", "0"}},
       {"Content-Type"},
       bodyRule::none},
      {"query ignored", request("GET", "/healthz?x=1"), 200, ""},
      {"HTTP/1.0 without Host", "GET /healthz HTTP/1.0\r\n\r\n", 200, ""},
      {"an IP literal Host", "GET /healthz HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", 200, ""},
      {"an empty Host", "GET /healthz HTTP/1.1\r\nHost:\r\n\r\n", 200, ""},
      {"chunked in capitals",
       "POST /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: CHUNKED\r\n\r\n0\r\n\r\n",
       200, ""},
      {"OPTIONS *", request("OPTIONS", "*"), 200, ""},
      {"GET /webhook", request("GET", "/webhook"), 405, "POST only\n", textHeaders()},
      {"PUT /webhook", request("PUT", "/webhook", "{}"), 405, "POST only\n", textHeaders()},
      {"lower-case post", request("post", "/webhook", "{}"), 405, "POST only\n", textHeaders()},
      {"HEAD /webhook keeps the length",
       request("HEAD", "/webhook"),
       405,
       "",
       {{"Content-Length", "10"}, textHeaders().front()},
       {},
       bodyRule::none},
      {"trailing slash", request("POST", "/webhook/", "{}"), 404, "404 page not found\n",
       textHeaders()},
      {"unknown path", request("GET", "/other"), 404, "404 page not found\n", textHeaders()},
      {"repeated slash", request("POST", "//webhook", "{}"), 301, "", {{"Location", "/webhook"}}},
      {"dot-dot",
       request("POST", "/x/../webhook?a=1", "{}"),
       301,
       "",
       {{"Location", "/webhook?a=1"}}},
      {"broken JSON", request("POST", "/webhook", "{\"monitor\":"), 400, "bad json\n",
       textHeaders()},
      {"array", request("POST", "/webhook", "[]"), 400, "bad json\n"},
      {"empty body", request("POST", "/webhook", ""), 400, "bad json\n"},
      {"no body at all", request("POST", "/webhook"), 400, "bad json\n"},
      {"unnamed event", request("POST", "/webhook", "{}"), 202, "", {}, {"Content-Type"}},
      {"null", request("POST", "/webhook", "null"), 202, ""},
      {"escaped path", request("POST", "/%77ebhook", "{}"), 202, ""},
      // A pending heartbeat names a monitor but asks nothing of GLPI, which is not running here.
      {"named event",
       request("POST", "/webhook", R"({"monitor":{"name":"db"},"heartbeat":{"status":2}})"), 200,
       ""},
  };
  runExchanges(cases);
}

TEST_F(frontWithToken, asksForTheBearerTokenAfterTheMethod) {
  const std::string named = R"({"monitor":{"name":"db"},"heartbeat":{"status":2}})";
  const auto bearer = [](std::string_view value) {
    return fmt::format("Authorization: {}\r\n", value);
  };
  const headerList challenge = {textHeaders().front(), {"WWW-Authenticate", "Bearer"}};
  const std::vector<exchangeCase> cases = {
      {"no header", request("POST", "/webhook", named), 401, "unauthorized\n", challenge},
      {"wrong token", request("POST", "/webhook", named, bearer("Bearer nope")), 401,
       "unauthorized\n", challenge},
      {"token without scheme", request("POST", "/webhook", named, bearer(token)), 401,
       "unauthorized\n", challenge},
      {"token with a tail",
       request("POST", "/webhook", named, bearer(fmt::format("Bearer {}x", token))), 401,
       "unauthorized\n", challenge},
      {"right token", request("POST", "/webhook", named, bearer(fmt::format("Bearer {}", token))),
       200, ""},
      {"scheme in another case",
       request("POST", "/webhook", named, bearer(fmt::format("bEARER {}", token))), 200, ""},
      {"scheme cut short", request("POST", "/webhook", named, bearer("Bear")), 401,
       "unauthorized\n", challenge},
      {"GET with the right token",
       request("GET", "/webhook", std::nullopt, bearer(fmt::format("Bearer {}", token))), 405,
       "POST only\n"},
  };
  runExchanges(cases);
}

TEST_F(front, readsBodiesUpToOneMebibyte) {
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;
  };
  const std::string mebibyteOfX(mebibyte, 'x');
  const Case cases[] = {
      {"exactly 1 MiB", request("POST", "/webhook", mebibyteOfX), 400, "bad json\n"},
      {"exactly 1 MiB, chunked", chunked("POST", "/webhook", {mebibyte / 2, mebibyte / 2}), 400,
       "bad json\n"},
      {"1 MiB + 1", request("POST", "/webhook", mebibyteOfX + "x"), 413,
       "request body too large\n"},
      {"1 MiB + 1, chunked", chunked("POST", "/webhook", {mebibyte, 1}), 413,
       "request body too large\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connection conn = connect();
    const reply got = roundTrip(conn, c.request);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.body);
    if (c.status == 413) {
      EXPECT_TRUE(conn.peerClosed()) << "a refused body must end the connection";
    }
  }
}

TEST_F(front, refusesADeclaredOversizeBodyBeforeItIsSent) {
  connection conn = connect();
  ASSERT_TRUE(conn.send(fmt::format(
      "POST /webhook HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n\r\n", mebibyte + 1)));
  const reply got = readOne(conn);
  EXPECT_EQ(got.status, 413);
  EXPECT_EQ(got.body, "request body too large\n");
  EXPECT_EQ(got.header("Connection"), "close");
  EXPECT_TRUE(conn.peerClosed());
}

TEST_F(front, closesAfterAnsweringFromTheHeadWhenABodyWasAnnounced) {
  connection conn = connect();
  const reply got = roundTrip(conn, request("GET", "/webhook", "{}"));
  EXPECT_EQ(got.status, 405);
  EXPECT_EQ(got.header("Connection"), "close");
  EXPECT_TRUE(conn.peerClosed());
}

TEST_F(front, keepsTheConnectionForTheNextRequest) {
  connection conn = connect();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const reply got = roundTrip(conn, request("GET", "/healthz"));
    EXPECT_EQ(got.status, 200);
    EXPECT_FALSE(got.headers.contains("Connection"));
  }
}

TEST_F(front, answersPipelinedRequestsInOrder) {
  connection conn = connect();
  // HEAD in the middle: a body sent after its head would show up as garbage in the next reply.
  ASSERT_TRUE(conn.send(request("GET", "/webhook") + request("HEAD", "/webhook") +
                        request("GET", "/other") + request("GET", "/healthz")));
  const std::pair<int, bodyRule> want[] = {{405, bodyRule::byHeaders},
                                           {405, bodyRule::none},
                                           {404, bodyRule::byHeaders},
                                           {200, bodyRule::byHeaders}};
  for (const auto& [status, rule] : want) {
    SCOPED_TRACE(status);
    const auto got = conn.readReply(rule);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->status, status);
  }
  EXPECT_TRUE(conn.unread().empty()) << "bytes after the last reply: " << conn.unread();
}

TEST_F(front, followsTheClientsConnectionChoice) {
  struct Case {
    std::string name;
    std::string request;
    std::string version;
    std::optional<std::string> connectionHeader;
    bool staysOpen;
  };
  const Case cases[] = {
      {"HTTP/1.0", request("GET", "/healthz", std::nullopt, "", "HTTP/1.0"), "HTTP/1.0",
       std::nullopt, false},
      {"HTTP/1.0 keep-alive",
       request("GET", "/healthz", std::nullopt, "Connection: keep-alive\r\n", "HTTP/1.0"),
       "HTTP/1.0", "keep-alive", true},
      {"HTTP/1.1 close", request("GET", "/healthz", std::nullopt, "Connection: close\r\n"),
       "HTTP/1.1", "close", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connection conn = connect();
    const reply first = roundTrip(conn, c.request);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.version, c.version);
    EXPECT_EQ(first.header("Connection"), c.connectionHeader);
    if (c.staysOpen) {
      const reply second = roundTrip(conn, c.request);
      EXPECT_EQ(second.status, 200);
    } else {
      EXPECT_TRUE(conn.peerClosed());
    }
  }
}

TEST_F(front, refusesRequestsItCannotReadAndCloses) {
  struct Case {
    std::string name;
    std::string bytes;
    int status;
  };
  const Case cases[] = {
      {"not HTTP", "HELLO\r\n\r\n", 400},
      {"control bytes in the method", "G\x01T /healthz HTTP/1.1\r\n\r\n", 400},
      {"header without colon", "GET /healthz HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n", 400},
      {"bad Content-Length",
       "POST /webhook HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: ten\r\n\r\n", 400},
      {"bad chunk size",
       "POST /webhook HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       400},
      // Framing another server on the way may read differently. Each body holds a request of
      // its own, which must never be answered.
      {"gzip coding", codedRequest("gzip"), 400},
      {"identity coding", codedRequest("identity"), 400},
      {"a coding that only starts like chunked", codedRequest("xchunked"), 400},
      {"chunked, then another coding", codedRequest("chunked, identity"), 400},
      {"another coding, then chunked", codedRequest("gzip, chunked"), 400},
      {"chunked twice", codedRequest("chunked\r\nTransfer-Encoding: chunked"), 400},
      {"HTTP/1.1 without Host", "GET /healthz HTTP/1.1\r\n\r\n", 400},
      {"two Hosts", "GET /healthz HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"a Host that is no host", "GET /healthz HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
      {"a Host with a path", "GET /healthz HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
      {"a Host with a bad port", "GET /healthz HTTP/1.1\r\nHost: a:8o\r\n\r\n", 400},
      // HTTP/1.0 knows no transfer coding: whatever follows cannot be told from the body.
      {"HTTP/1.0 with chunked, kept alive",
       "POST /healthz HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\nGET /healthz HTTP/1.1\r\nHost: a\r\n\r\n",
       400},
      {"HTTP/2.0", "GET /healthz HTTP/2.0\r\n\r\n", 505},
      {"HTTP/0.9", "GET /healthz HTTP/0.9\r\n\r\n", 505},
      {"huge header", "GET /healthz HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
       431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connection conn = connect();
    const reply got = roundTrip(conn, c.bytes);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.header("Connection"), "close");
    EXPECT_TRUE(conn.peerClosed());
  }
}

TEST_F(front, sendsContinueBeforeReadingAnExpectedBody) {
  connection conn = connect();
  ASSERT_TRUE(conn.send(
      "POST /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: "
      "2\r\n\r\n"));
  const reply interim = readOne(conn);
  EXPECT_EQ(interim.status, 100);
  ASSERT_TRUE(conn.send("{}"));
  const reply final = readOne(conn);
  EXPECT_EQ(final.status, 200);
}

TEST_F(front, sendsNoContinueWhenTheHeadIsRefused) {
  connection conn = connect();
  ASSERT_TRUE(conn.send(
      "GET /webhook HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: "
      "2\r\n\r\n"));
  const reply got = readOne(conn);
  EXPECT_EQ(got.status, 405);
  EXPECT_TRUE(conn.peerClosed());
}

TEST_F(front, keepsAcceptingAfterRunningOutOfFileDescriptors) {
  // Room for four more descriptors than the service holds now (it holds more on a machine with
  // more CPUs), then more connections than that.
  const auto descriptors = [&] {
    return std::distance(
        std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", service_->pid())),
        std::filesystem::directory_iterator());
  };
  // The service closes its side of the start-up check a moment after the client sees it.
  auto held = descriptors();
  for (int settled = 0; settled < 5; ++settled) {
    std::this_thread::sleep_for(10ms);
    if (const auto now = descriptors(); now != held) {
      held = now;
      settled = 0;
    }
  }
  const auto limit = static_cast<rlim_t>(held + 4);
  const rlimit few{.rlim_cur = limit, .rlim_max = limit};
  ASSERT_EQ(prlimit(service_->pid(), RLIMIT_NOFILE, &few, nullptr), 0);
  std::vector<connection> crowd;
  for (int i = 0; i < 8; ++i) crowd.push_back(connect());
  const std::string failure = fmt::format(
      "http: accept error: accept tcp 127.0.0.1:{}: accept4: too many open files; retrying in ",
      port_);
  for (const std::string_view backoff : {"5ms", "10ms"}) {
    const auto line = service_->readLine(5s);
    ASSERT_TRUE(line) << "no accept error logged";
    EXPECT_EQ(logMessage(*line), failure + std::string(backoff)) << *line;
  }
  crowd.clear();
  connection conn = connect();
  EXPECT_EQ(roundTrip(conn, request("GET", "/healthz")).status, 200);
}

// ---- incidents behind a slow GLPI ----

class frontWithSlowGlpi : public front {
 protected:
  static constexpr std::string_view appToken = "app-secret";
  static constexpr std::string_view userToken = "user-secret";

  void SetUp() override {
    start({fmt::format("GLPI_URL={}", glpi_.baseURL()), fmt::format("GLPI_APP_TOKEN={}", appToken),
           fmt::format("GLPI_USER_TOKEN={}", userToken)});
  }

  static std::string downOf(std::string_view monitor) {
    return request(
        "POST", "/webhook",
        fmt::format(R"({{"monitor":{{"name":"{}"}},"heartbeat":{{"status":0}}}})", monitor));
  }

  // Every GLPI call takes this long, so the downs queue up behind each other.
  tarnwick::standin::glpiStandin glpi_{
      {.appToken = std::string(appToken), .userToken = std::string(userToken), .latency = 50ms}};
};

TEST_F(frontWithSlowGlpi, answersEachDownOnceItsOwnTicketIsMade) {
  // Four times the GLPI sessions at work at once by default.
  constexpr std::size_t downs = 16;
  std::vector<connection> conns;
  for (std::size_t i = 0; i < downs; ++i) conns.push_back(connect());
  for (std::size_t i = 0; i < downs; ++i) {
    ASSERT_TRUE(conns[i].send(downOf(fmt::format("m{}", i))));
  }
  // How many tickets GLPI held when each answer came in.
  struct seen {
    int status = 0;
    std::size_t ticketsThen = 0;
  };
  std::vector<seen> answers(downs);
  {
    std::vector<std::jthread> readers;
    for (std::size_t i = 0; i < downs; ++i) {
      readers.emplace_back([&, i] {
        const auto got = conns[i].readReply(bodyRule::byHeaders, 30s);
        answers[i] = {got ? got->status : 0, glpi_.tickets().size()};
      });
    }
  }
  std::size_t earliest = downs;
  for (std::size_t i = 0; i < downs; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(answers[i].status, 200);
    earliest = std::min(earliest, answers[i].ticketsThen);
  }
  EXPECT_EQ(glpi_.tickets().size(), downs);
  // Answers held back until the queue is empty would all see every ticket made.
  EXPECT_LT(earliest, downs / 2) << "the first answer came only after most of the later tickets";
}

TEST_F(frontWithSlowGlpi, neverRunsADownHiddenInTheBodyOfARefusedRequest) {
  for (const std::string_view codings : {"gzip", "identity", "chunked, identity"}) {
    SCOPED_TRACE(codings);
    connection conn = connect();
    const reply got = roundTrip(
        conn, fmt::format("POST /webhook HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: "
                          "{}\r\n\r\n{}",
                          codings, downOf("hidden")));
    EXPECT_EQ(got.status, 400);
    EXPECT_TRUE(conn.peerClosed());
  }
  // A down on its own still makes its ticket, so the hidden ones would have too.
  connection conn = connect();
  EXPECT_EQ(roundTrip(conn, downOf("seen")).status, 200);
  std::vector<std::string> titles;
  for (const auto& t : glpi_.tickets()) titles.push_back(t.name);
  EXPECT_EQ(titles, std::vector<std::string>{"[kuma] seen"});
}

TEST_F(frontWithSlowGlpi, logsOutsideValuesEscapedAndCut) {
  const auto nextMessage = [&]() -> std::string {
    const auto line = service_->readLine(5s);
    if (!line) return "(no line)";
    return logMessage(*line).value_or("(no stamp) " + *line);
  };
  {
    connection conn = connect();
    const std::string forging =
        R"({"monitor":{"name":"db\n2026/12/19 00:00:00 forged"},"heartbeat":{"status":0}})";
    EXPECT_EQ(roundTrip(conn, request("POST", "/webhook", forging)).status, 200);
    const std::string message = nextMessage();
    EXPECT_TRUE(message.starts_with("incident ticket ")) << message;
    EXPECT_TRUE(message.ends_with(" for db\\x0a2026/12/19 00:00:00 forged")) << message;
  }
  {
    // GLPI may refuse so long a title: then the line names the request, the title in it.
    connection conn = connect();
    const std::string huge =
        fmt::format(R"({{"monitor":{{"name":"{}"}},"heartbeat":{{"status":0}}}})",
                    std::string(900 * 1024, 'n'));
    // Decoding it and GLPI's refusal take a while under the sanitizers.
    ASSERT_TRUE(conn.send(request("POST", "/webhook", huge)));
    const auto answered = conn.readReply(bodyRule::byHeaders, 60s);
    ASSERT_TRUE(answered) << answered.error();
    const std::string message = nextMessage();
    EXPECT_LT(message.size(), 4096u) << message.substr(0, 200);
    EXPECT_TRUE(message.ends_with("nnnn\u2026(cut)")) << message.substr(0, 200);
  }
}

// GLPI refuses every connection: each down is answered 502 and logged.
class frontWithGlpiGone : public front {
 protected:
  void SetUp() override {
    start({"GLPI_URL=http://127.0.0.1:1/apirest.php", "GLPI_APP_TOKEN=a", "GLPI_USER_TOKEN=u"});
  }
};

TEST_F(frontWithGlpiGone, keepsServingWhenItsLogHasNoReader) {
  service_->closeStandardError();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    connection conn = connect();
    const reply got = roundTrip(
        conn, request("POST", "/webhook", R"({"monitor":{"name":"db"},"heartbeat":{"status":0}})"));
    EXPECT_EQ(got.status, 502);
    EXPECT_EQ(got.body, "glpi error\n");
  }
  connection conn = connect();
  EXPECT_EQ(roundTrip(conn, request("GET", "/healthz")).status, 200);
  EXPECT_EQ(service_->wait(0ms), std::nullopt) << "the service has ended";
}

// ---- starting up ----

bool canListenOnEveryInterface(std::uint16_t port) {
  const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int off = 0;
  const int on = 1;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in6 at{};
  at.sin6_family = AF_INET6;
  at.sin6_port = htons(port);
  at.sin6_addr = in6addr_any;
  const bool free = bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)) == 0;
  close(fd);
  return free;
}

TEST(frontStartup, listensOnEveryInterfaceOnPort8080ByDefault) {
  if (!canListenOnEveryInterface(8080)) GTEST_SKIP() << "port 8080 is in use here";
  process service = spawnService({});
  EXPECT_EQ(readStartLine(service), ":8080");
  auto conn = connection::open(8080);
  ASSERT_TRUE(conn) << conn.error();
  ASSERT_TRUE(conn->send(request("GET", "/healthz")));
  const auto got = conn->readReply();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->status, 200);
}

// Listening where others can reach it without a token is said at start, once.
TEST(frontStartup, warnsWhenItListensBeyondLoopbackWithoutAWebhookToken) {
  const struct {
    std::vector<std::string> environment;
    bool warns;
  } cases[] = {
      {{"BRIDGE_LISTEN=:"}, true},
      {{"BRIDGE_LISTEN=:", "BRIDGE_WEBHOOK_TOKEN=secret"}, false},
      {{"BRIDGE_LISTEN=127.0.0.1:"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.environment.front() + (c.environment.size() > 1 ? " with a token" : ""));
    process service = spawnService(c.environment);
    ASSERT_TRUE(readStartLine(service));
    // Whatever comes within a second of the start is the start's.
    const auto next = service.readLine(1s);
    const auto message = next ? logMessage(*next) : std::nullopt;
    EXPECT_EQ(message.has_value() && message->starts_with("tarnwick listens on : beyond loopback "
                                                          "without BRIDGE_WEBHOOK_TOKEN"),
              c.warns)
        << next.value_or("(no line)");
  }
}

// A loopback port held by a listener of the test's own.
struct heldPort {
  int fd = -1;
  std::uint16_t port = 0;

  heldPort() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(at);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)) == 0 &&
        listen(fd, 1) == 0 && getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size) == 0) {
      port = ntohs(at.sin_port);
    }
  }
  ~heldPort() {
    if (fd >= 0) close(fd);
  }
  heldPort(const heldPort&) = delete;
  heldPort& operator=(const heldPort&) = delete;
};

TEST(frontStartup, exitsWithStatusOneWhenItCannotListen) {
  const heldPort held;
  ASSERT_NE(held.port, 0);
  struct Case {
    std::string listen;
    std::string failure;
    std::string shown;  // in the start line; empty: as given
  };
  const Case cases[] = {
      {fmt::format("127.0.0.1:{}", held.port),
       fmt::format("listen tcp 127.0.0.1:{}: bind: address already in use", held.port), ""},
      {"8080", "listen tcp: address 8080: missing port in address", ""},
      // A setting is outside text too: it can neither end the start line nor forge another.
      {"127.0.0.1:80\n2026/12/19 00:00:00 forged",
       "listen tcp: address 127.0.0.1:80\\x0a2026/12/19 00:00:00 forged: too many colons in "
       "address",
       "127.0.0.1:80\\x0a2026/12/19 00:00:00 forged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen);
    process service = spawnService({"BRIDGE_LISTEN=" + c.listen});
    EXPECT_EQ(readStartLine(service), c.shown.empty() ? c.listen : c.shown);
    const std::vector<std::string> rest = service.readRemainingLines(5s);
    ASSERT_EQ(rest.size(), 1u) << "lines after the start line: " << rest.size();
    EXPECT_EQ(logMessage(rest[0]), c.failure) << rest[0];
    EXPECT_EQ(service.wait(5s), 1);
  }
}

// The command line asks for an answer, never for the service: each of these ends by itself,
// and none of them serves (the listen setting would take any free port if it did).
TEST(frontStartup, answersItsCommandLineWithoutServing) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string out;  // what standard output starts with
    std::string err;  // ... and standard error
  };
  const Case cases[] = {
      {{"--version"}, 0, "tarnwick " TARNWICK_VERSION "\n", ""},
      {{"--help"}, 0, "usage: tarnwick", ""},
      {{"-h"}, 0, "usage: tarnwick", ""},
      {{"--verbose"}, 2, "", "tarnwick: unknown argument \"--verbose\"\nusage: tarnwick"},
      {{"--version", "--now"}, 2, "", "tarnwick: unknown argument \"--now\""},
      {{"serve\nforged"}, 2, "", "tarnwick: unknown argument \"serve\\x0aforged\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    const auto ran = tarnwick::testsupport::runToEnd(TARNWICK_BINARY, c.arguments,
                                                     {"BRIDGE_LISTEN=127.0.0.1:"}, 20s);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->status, c.status);
    EXPECT_TRUE(ran->out.starts_with(c.out)) << ran->out;
    EXPECT_TRUE(ran->err.starts_with(c.err)) << ran->err;
    if (c.out.empty()) {
      EXPECT_EQ(ran->out, "");
    }
    if (c.err.empty()) {
      EXPECT_EQ(ran->err, "");
    }
  }
}

}  // namespace
