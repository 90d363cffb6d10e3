// The bounds that keep slow or very many clients from holding the server: the time limits for a
// request head, a body and the idle wait, the cap on open connections, and the bound on body
// memory. The server runs in this process with small limits, so that what a client that stalls
// gets (408, a close) shows at once; every client here stalls for good, so nothing depends on
// how fast the machine is.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/httpserver.hpp"
#include "tests/support/inprocessserver.hpp"
#include "tests/support/rawhttp.hpp"
#include "tests/support/requests.hpp"

namespace {

namespace http = tarnwick::http;
using namespace std::chrono_literals;
using tarnwick::testsupport::answerOk;
using tarnwick::testsupport::connection;
using tarnwick::testsupport::get;
using tarnwick::testsupport::inProcessServer;
using tarnwick::testsupport::reply;

constexpr std::size_t echoLimit = 32 * 1024;

http::asio::awaitable<http::response> echo(http::request req) {
  http::response r = http::emptyReply(http::bhttp::status::ok);
  r.body() = req.body();
  co_return r;
}

// The head of a POST to /echo announcing `length` bytes of body.
std::string echoHead(std::size_t length, std::string_view moreHeaders = "") {
  return fmt::format("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n{}Content-Length: {}\r\n\r\n",
                     moreHeaders, length);
}

// Sends a head asking for "100 Continue" and reads it: the server then has a request in
// progress, its body about to be read, and counts that body against the bound.
void beginBody(connection& conn, std::size_t length) {
  ASSERT_TRUE(conn.send(echoHead(length, "Expect: 100-continue\r\n")));
  const auto interim = conn.readReply();
  ASSERT_TRUE(interim) << interim.error();
  ASSERT_EQ(interim->status, 100);
}

// A server on a loopback port, run on a thread of its own.
class limitedServer : public ::testing::Test {
 protected:
  void serve(http::limits bounds) {
    http::router routes;
    routes.add({.path = "/healthz", .handle = answerOk});
    routes.add({.path = "/echo", .bodyLimit = echoLimit, .handle = echo});
    server_.emplace(std::move(routes), bounds);
  }

  connection connect() { return server_->connect(); }

  static std::optional<reply> roundTrip(connection& conn, std::string_view bytes) {
    if (auto sent = conn.send(bytes); !sent) {
      ADD_FAILURE() << sent.error();
      return std::nullopt;
    }
    auto got = conn.readReply();
    if (!got) {
      ADD_FAILURE() << "no reply: " << got.error();
      return std::nullopt;
    }
    return std::move(*got);
  }

  std::optional<inProcessServer> server_;
};

class timedServer : public limitedServer {
 protected:
  // Short, but long enough for a whole request sent at once to be read under the sanitizers.
  void SetUp() override { serve({.head = 500ms, .body = 500ms, .idle = 500ms}); }
};

TEST_F(timedServer, closesOnAClientThatStalls) {
  struct Case {
    std::string name;
    std::string first;  // a whole request answered before the stall; empty: none
    std::string stalled;
    std::optional<int> status;  // what the stall is answered with; nothing: a close alone
  };
  const Case cases[] = {
      {"nothing sent after the accept", "", "", std::nullopt},
      {"half a head", "", "GET /healthz HTTP/1.1\r\nHost: 127.", 408},
      {"a head, then half its body", "", echoHead(100) + std::string(50, 'x'), 408},
      {"a head, then none of its body", "", echoHead(100), 408},
      {"idle after a request", get("/healthz"), "", std::nullopt},
      {"half a head after a request", get("/healthz"), "GET /heal", 408},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connection conn = connect();
    if (!c.first.empty()) {
      const auto first = roundTrip(conn, c.first);
      ASSERT_TRUE(first);
      EXPECT_EQ(first->status, 200);
    }
    if (!c.stalled.empty()) {
      ASSERT_TRUE(conn.send(c.stalled));
    }
    if (c.status) {
      const auto got = conn.readReply();
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->status, *c.status);
      EXPECT_EQ(got->body, "request timeout\n");
      EXPECT_EQ(got->header("Connection"), "close");
    }
    EXPECT_TRUE(conn.peerClosed(5s));
    EXPECT_EQ(conn.unread(), "");
  }
}

class cappedServer : public limitedServer {
 protected:
  static constexpr std::size_t cap = 8;
  void SetUp() override { serve({.connections = cap}); }
};

TEST_F(cappedServer, closesTheConnectionWaitingLongestToMakeRoom) {
  // Each has been answered once, in this order, so the first has waited longest.
  std::vector<connection> waiting;
  for (std::size_t i = 0; i < cap; ++i) {
    waiting.push_back(connect());
    const auto got = roundTrip(waiting.back(), get("/healthz"));
    ASSERT_TRUE(got);
  }
  connection newcomer = connect();
  const auto got = roundTrip(newcomer, get("/healthz"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_TRUE(waiting.front().peerClosed(5s)) << "the longest waiting connection is still open";
  // The next longest waiting one makes room for the next newcomer, and so on: each of the
  // others still answers as long as it is not the oldest.
  for (std::size_t i = 1; i < cap; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(waiting[i].peerClosed(0ms));
  }
  const auto again = roundTrip(waiting.back(), get("/healthz"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

TEST_F(cappedServer, closesANewcomerWhenEveryOtherConnectionHasARequestInProgress) {
  // Bodies begun and never finished: each of these has a request in progress.
  std::vector<connection> reading;
  for (std::size_t i = 0; i < cap; ++i) {
    reading.push_back(connect());
    beginBody(reading.back(), 10);
    ASSERT_TRUE(reading.back().send("12345"));
  }
  connection newcomer = connect();
  ASSERT_TRUE(newcomer.send(get("/healthz")));
  EXPECT_TRUE(newcomer.peerClosed(5s));
  EXPECT_EQ(newcomer.unread(), "");
  for (std::size_t i = 0; i < cap; ++i) {
    SCOPED_TRACE(i);
    const auto got = roundTrip(reading[i], "67890");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->body, "1234567890");
  }
}

class boundedServer : public limitedServer {
 protected:
  static constexpr std::size_t bound = 64 * 1024;
  void SetUp() override { serve({.bodyMemory = bound}); }
};

TEST_F(boundedServer, answersBusyWhileBodiesBeingReadHoldTheBound) {
  constexpr std::size_t part = 30 * 1024;
  std::vector<connection> slow;
  for (int i = 0; i < 2; ++i) {
    slow.push_back(connect());
    beginBody(slow.back(), part);
    ASSERT_TRUE(slow.back().send("x"));
  }
  // Two bodies of 30 KiB are being read: 4 KiB of the bound are left.
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"a body that fits", echoHead(4 * 1024) + std::string(4 * 1024, 'y'), 200},
      {"a body that does not", echoHead(part) + std::string(part, 'y'), 503},
      {"a chunked body counts with the route's limit",
       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: "
       "chunked\r\n\r\n1\r\ny\r\n0\r\n\r\n",
       503},
      {"no body at all", get("/healthz"), 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connection conn = connect();
    const auto got = roundTrip(conn, c.request);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, c.status);
    if (c.status == 503) {
      EXPECT_EQ(got->body, "busy\n");
      EXPECT_EQ(got->header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_TRUE(conn.peerClosed(5s));
    }
  }
  // Once the slow bodies are in and answered, their memory is free again.
  for (connection& conn : slow) {
    const auto got = roundTrip(conn, std::string(part - 1, 'x'));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->body.size(), part);
  }
  connection after = connect();
  const auto got = roundTrip(after, echoHead(part) + std::string(part, 'z'));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
}

}  // namespace
