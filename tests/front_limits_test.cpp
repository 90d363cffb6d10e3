// The bounds that keep slow or very many clients from holding the server: the time limits for a
// request head, a body and the idle wait, the cap on open connections, and the bound on body
// memory. The server runs in this process with small limits, so that what a client that stalls
// gets (408, a close) shows at once; every client here stalls for good, so nothing depends on
// how fast the machine is.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/httpserver.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/inprocessserver.hpp"
#include "tests/support/rawhttp.hpp"
#include "tests/support/requests.hpp"

namespace {

namespace http = tarnwick::http;
using namespace std::chrono_literals;
using tarnwick::testsupport::answerOk;
using tarnwick::testsupport::connection;
using tarnwick::testsupport::eventually;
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

// Who makes room for a newcomer. Clients are loopback addresses of their own (127.0.0.N); each
// row builds its connections in order, then one more comes, and the row says which connection
// is closed for it (none: the newcomer is closed itself).
// The requests being held now, so that a row can wait until the server handles each of its own;
// they are answered once the row lets them go (or after a minute).
std::atomic<std::size_t> holding{0};
std::atomic<bool> letGo{false};

http::asio::awaitable<http::response> holdAWhile(http::request) {
  struct counted {
    counted() { ++holding; }
    ~counted() { --holding; }  // also when the server goes with the request still held
    counted(const counted&) = delete;
    counted& operator=(const counted&) = delete;
  } held;
  http::asio::steady_timer pause(co_await http::asio::this_coro::executor);
  for (int i = 0; i < 6000 && !letGo.load(); ++i) {
    pause.expires_after(10ms);
    co_await pause.async_wait(http::asio::use_awaitable);
  }
  co_return http::emptyReply(http::bhttp::status::ok);
}

enum class doing { idle, slowBody, handled };

struct held {
  std::string client;  // its source address
  doing what;
};

std::vector<held> times(std::size_t n, std::string client, doing what) {
  return std::vector<held>(n, held{std::move(client), what});
}

std::vector<held> operator+(std::vector<held> a, const std::vector<held>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(connectionCap, makesRoomByClientShareThenByWhoWasHeardFromLeast) {
  const std::string a = "127.0.0.1", b = "127.0.0.2", c = "127.0.0.3", d = "127.0.0.4",
                    e = "127.0.0.5";
  struct Case {
    std::string name;
    std::vector<held> first;  // then, after `pause`, `then`
    std::chrono::milliseconds pause;
    std::vector<held> then;
    std::string newcomer;
    std::optional<std::size_t> closed;  // index into first + then
    std::chrono::milliseconds heardRecently = 200ms;
    std::size_t cap = 40;  // each client's share: 16; at 80, 20
  };
  const Case cases[] = {
      {"past its share, a client's connection waiting longest goes, though it reads a body",
       {{a, doing::slowBody}},
       0ms,
       times(15, a, doing::idle),
       a,
       0},
      {"... or has its request handled",
       {{a, doing::handled}},
       0ms,
       times(15, a, doing::idle),
       a,
       0},
      {"another client's connections are not touched for it",
       {{b, doing::idle}},
       0ms,
       times(16, a, doing::idle),
       a,
       1},
      {"at the cap, the connection heard from least recently goes",
       {{b, doing::slowBody}},
       500ms,
       times(13, a, doing::idle) + times(13, c, doing::idle) + times(13, b, doing::idle),
       d,
       0},
      {"a request coming in at its client's pace is never the one",
       times(13, a, doing::slowBody) + times(14, b, doing::slowBody), 0ms,
       times(13, c, doing::slowBody), d, std::nullopt, 10s},
      {"nor one whose request is handled",
       times(13, a, doing::handled) + times(14, b, doing::handled) + times(13, c, doing::handled),
       0ms,
       {},
       d,
       std::nullopt},
      {"unless its address holds more than a monitoring server needs, and the newcomer's less",
       times(20, a, doing::slowBody) + times(18, b, doing::slowBody) +
           times(18, c, doing::slowBody) + times(18, d, doing::slowBody) +
           times(6, e, doing::slowBody),
       0ms,
       {},
       "127.0.0.6",
       0,
       10s,
       80},
      {"and even then never one whose request is handled",
       times(20, a, doing::handled) + times(20, b, doing::handled) + times(20, c, doing::handled) +
           times(20, d, doing::handled),
       0ms,
       {},
       e,
       std::nullopt,
       200ms,
       80},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    http::router routes;
    routes.add({.path = "/healthz", .handle = answerOk});
    routes.add({.path = "/echo", .bodyLimit = echoLimit, .handle = echo});
    routes.add({.path = "/hold", .handle = holdAWhile});
    inProcessServer server(std::move(routes),
                           {.connections = row.cap, .heardRecently = row.heardRecently});
    letGo = false;
    std::size_t handledBefore = 0;
    std::vector<connection> open;
    const auto make = [&](const std::vector<held>& list) {
      for (const held& h : list) {
        auto conn = connection::openFrom(server.port(), h.client);
        ASSERT_TRUE(conn) << conn.error();
        switch (h.what) {
          case doing::idle: {
            ASSERT_TRUE(conn->send(get("/healthz")));
            ASSERT_TRUE(conn->readReply());
            break;
          }
          case doing::slowBody:
            beginBody(*conn, 10);
            ASSERT_TRUE(conn->send("12"));
            break;
          case doing::handled: {
            // Handled before the next connection comes, so that the order of the row is the
            // order the server saw.
            ASSERT_TRUE(conn->send(get("/hold")));
            const std::size_t before = open.size();
            ASSERT_TRUE(eventually([&] { return holding.load() > handledBefore; }, 30s))
                << "request " << before << " was not handled";
            ++handledBefore;
            break;
          }
        }
        open.push_back(std::move(*conn));
      }
    };
    make(row.first);
    std::this_thread::sleep_for(row.pause);
    make(row.then);
    if (HasFatalFailure()) return;
    auto newcomer = connection::openFrom(server.port(), row.newcomer);
    ASSERT_TRUE(newcomer) << newcomer.error();
    ASSERT_TRUE(newcomer->send(get("/healthz")));
    if (!row.closed) {
      EXPECT_TRUE(newcomer->peerClosed(5s)) << "the newcomer was served";
      EXPECT_EQ(newcomer->unread(), "");
      letGo = true;
    } else {
      const auto got = newcomer->readReply();
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->status, 200);
      // A connection closed while its request is handled goes once the handler is done.
      letGo = true;
      EXPECT_TRUE(open[*row.closed].peerClosed(5s)) << "connection " << *row.closed << " is open";
    }
    for (std::size_t i = 0; i < open.size(); ++i) {
      if (row.closed && i == *row.closed) continue;
      EXPECT_FALSE(open[i].peerClosed(0ms)) << "connection " << i << " was closed";
    }
  }
}

// The acceptor chooses the serving thread that holds the connection heard from least recently
// to close one for a newcomer; that thread may be busy, and not yet have closed it and told
// its next oldest, when the next newcomers come. The acceptor then chooses it again for each:
// when it has fewer connections old enough to close than it was asked for, it hands the rest
// on, so each newcomer still has one closed for it.
std::atomic<bool> blocking{false};
std::atomic<bool> unblocked{false};

// Holds its serving thread itself, not just its request, until the test lets it go.
http::asio::awaitable<http::response> blockTheThread(http::request) {
  blocking = true;
  for (int i = 0; i < 3000 && !unblocked.load(); ++i) std::this_thread::sleep_for(10ms);
  co_return http::emptyReply(http::bhttp::status::ok);
}

TEST(connectionCap, closesOneForEachNewcomerThoughTheThreadChosenIsBusy) {
  // Connections go to the two serving threads in turn: the first, third, ... to thread 0.
  constexpr std::size_t old = 8;
  constexpr std::size_t newcomers = 7;  // 3 to thread 0, 4 to thread 1, thread 1 last
  blocking = false;
  unblocked = false;
  http::router routes;
  routes.add({.path = "/healthz", .handle = answerOk});
  routes.add({.path = "/block", .handle = blockTheThread});
  inProcessServer server(std::move(routes), {.connections = old + 1, .heardRecently = 200ms}, {},
                         2);
  std::vector<connection> idle;
  for (std::size_t i = 0; i < old; ++i) {
    auto conn = connection::openFrom(server.port(), "127.0.0.1");
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE(conn->send(get("/healthz")));
    ASSERT_TRUE(conn->readReply());
    idle.push_back(std::move(*conn));
  }
  // Past the 200 ms in which a connection heard from is not the one closed.
  std::this_thread::sleep_for(400ms);
  // The last connection the cap has room for; its request holds thread 0, where the oldest
  // connection is.
  auto blocker = connection::openFrom(server.port(), "127.0.0.2");
  ASSERT_TRUE(blocker) << blocker.error();
  ASSERT_TRUE(blocker->send(get("/block")));
  ASSERT_TRUE(eventually([] { return blocking.load(); }, 30s));
  std::vector<connection> coming;
  for (std::size_t i = 0; i < newcomers; ++i) {
    auto conn = connection::openFrom(server.port(), "127.0.0.3");
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE(conn->send(get("/healthz")));
    coming.push_back(std::move(*conn));
  }
  // The last newcomer, on thread 1, answered: every newcomer was accepted, and each had a close
  // asked of thread 0.
  const auto last = coming.back().readReply();
  unblocked = true;
  ASSERT_TRUE(last) << last.error();
  for (std::size_t i = 0; i + 1 < coming.size(); ++i) {
    const auto got = coming[i].readReply();
    ASSERT_TRUE(got) << "newcomer " << i << ": " << got.error();
    EXPECT_EQ(got->status, 200);
  }
  std::size_t closed = 0;
  std::vector<bool> seenClosed(idle.size(), false);
  eventually(
      [&] {
        for (std::size_t i = 0; i < idle.size(); ++i) {
          if (!seenClosed[i] && idle[i].peerClosed(0ms)) {
            seenClosed[i] = true;
            ++closed;
          }
        }
        return closed >= newcomers;
      },
      30s);
  EXPECT_EQ(closed, newcomers);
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
    ASSERT_TRUE(slow.back().send(std::string(part - 1, 'x')));
  }
  // What bodies hold is counted as it arrives: announcing costs nothing.
  std::vector<connection> announced;
  for (int i = 0; i < 8; ++i) {
    announced.push_back(connect());
    beginBody(announced.back(), echoLimit);
  }
  // Two bodies have 30 KiB in each: about 4 KiB of the bound are left.
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"a body that fits", echoHead(2 * 1024) + std::string(2 * 1024, 'y'), 200},
      {"a body that does not", echoHead(part) + std::string(part, 'y'), 503},
      {"a chunked body that does not",
       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
           fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", 16 * 1024, std::string(16 * 1024, 'y')),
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
    const auto got = roundTrip(conn, "x");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->body.size(), part);
  }
  connection after = connect();
  const auto got = roundTrip(after, echoHead(part) + std::string(part, 'z'));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
}

}  // namespace
