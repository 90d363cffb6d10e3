#pragma once
// A small HTTP/1.x server: an acceptor loop and one coroutine per connection, which hands each
// request to the route the router (router.hpp) picks.
//
// A request is handled in two steps: its head is read first and shown to the route's `admit`,
// which may answer at once (before any of the body is read); otherwise the body is read, up to
// the route's limit, and the route's `handle` gives the answer. Every reply carries a "Date".
//
// A client is held to time limits and bounds (see `limits`), so that slow or very many clients
// cannot keep the service from others: the head of each request, its body and the wait between
// requests are timed, the open connections are capped, and so is the memory of the bodies
// being read.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "lib/processlimits.hpp"
#include "lib/replies.hpp"
#include "lib/router.hpp"

namespace tarnwick::http {

namespace asio = boost::asio;

// What the server holds its clients to. The times are far beyond what a monitoring server
// needs (a webhook of a few KiB comes in well under a second); a client that takes longer is
// slow on purpose or stuck. A request still being read past its time gets 408 and the close; a
// connection that sends nothing is closed without a word.
struct limits {
  // A whole request head, from the accept, or on a kept-open connection from the first byte
  // after the idle wait.
  std::chrono::milliseconds head{std::chrono::seconds(30)};
  // A whole request body, from the end of its head.
  std::chrono::milliseconds body{std::chrono::seconds(60)};
  // A kept-open connection waiting for its next request.
  std::chrono::milliseconds idle{std::chrono::seconds(120)};
  // Open connections. Past it, the one heard from least recently is closed to make room,
  // whatever it is doing but having its request handled; when none may be, an address holding
  // many connections gives up one for a newcomer from an address holding fewer (the new one is
  // closed when there is none). Each client address may hold a share of them and of the body
  // bytes (clientbudget.hpp).
  std::size_t connections = 4096;
  // Bytes of request bodies being read (or held by their handlers) at once, counted as they
  // arrive; a request whose body would go past it is answered 503 "busy".
  std::size_t bodyMemory = 64 << 20;
  // Past the cap, the connection heard from least recently is closed, unless it was heard from
  // within this: a webhook comes whole well within it, so a request at a client's normal pace
  // is never the one closed, unless its address holds many connections and the newcomer's
  // fewer.
  std::chrono::milliseconds heardRecently{std::chrono::seconds(1)};

  // The limits for this process: connections from its open-file limit less the room kept for
  // other descriptors, body memory from the memory it may use (processlimits.cpp).
  static limits forThisProcess(unsigned servingThreads);
  // The metrics listener's: a few connections for the scrapers and probes, no bodies.
  static limits forMetrics();
  // What a listener beside this one takes of the same descriptors: its cap, its reactor and
  // its socket. The cap on this one's connections is less by that.
  limits besides(const limits& other) const;
};

// Serves one connection until it closes: the loop every accepted connection runs, open to tests
// and fuzzing, which drive it over a socket pair. Only the body-memory bound applies there; the
// times are kept by the server's watch, which such a connection does not have.
asio::awaitable<void> serveConnection(asio::ip::tcp::socket socket, const router& routes,
                                      limits bounds = {});

// Why serving a connection ended on an error rather than with the connection's own close.
enum class connectionFailure {
  peerGone,    // a reset or the end of the stream: the client went away
  timedOut,    // the server's own time limits cancelled what it waited for
  unexpected,  // anything else, a fault in the server or a route: logged at most once a minute
};
inline constexpr std::array<std::string_view, 3> connectionFailureNames{"peer_gone", "timeout",
                                                                        "unexpected"};
std::string_view nameOf(connectionFailure why);

// Told of what a server does, for its metrics: each reply with the path of the route that made
// it ("" when the server or router answered by itself), each connection opened (+1) or
// closed (-1), and each connection whose serving ended on an error. Called on the serving
// threads: keep them quick.
struct observer {
  std::function<void(std::string_view route, unsigned status)> replied = [](std::string_view,
                                                                            unsigned) {};
  std::function<void(int change)> connections = [](int) {};
  std::function<void(connectionFailure why)> connectionFailed = [](connectionFailure) {};
};

class server {
 public:
  server(asio::io_context& io, const router& routes, limits bounds = {});

  // Binds and listens on an address as resolveListen reads it (lib/listenaddress.hpp); the error
  // reads like "listen tcp :8080: bind: address already in use".
  std::expected<void, std::string> listen(std::string_view address);
  std::uint16_t port() const;
  // What the lines held back to one a minute have not told yet ("3 connections closed for
  // room"), for a stop's last line.
  std::vector<std::string> untold();

  // Whether only this machine can reach the listener (a loopback address).
  bool loopbackOnly() const;

  // Serves on `threads` threads until accepting fails for good, and returns that error's text;
  // or until a shutdown is done, and returns "".
  std::string run(unsigned threads);

  void observe(observer o) { observer_ = std::move(o); }  // before run

  // A stop, from any thread: the listener is closed (new clients are refused by the system),
  // connections waiting for a request are closed, those with one in progress close once it is
  // answered; after `patience` every connection still open is closed. run then returns.
  void shutdown(std::chrono::milliseconds patience);

 private:
  asio::io_context& io_;
  const router& routes_;
  limits limits_;
  observer observer_;
  std::optional<asio::ip::tcp::acceptor> acceptor_;
  std::string listenText_;
  std::atomic<bool> stopping_{false};
  std::size_t servingCount_ = 0;
  std::optional<asio::steady_timer> drain_;
};

}  // namespace tarnwick::http
