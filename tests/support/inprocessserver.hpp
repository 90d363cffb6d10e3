#pragma once
// The service's HTTP server on a loopback port of this process, served on a thread of its own
// for the life of the object: for tests of the front that need no tarnwick process.

#include <cstdint>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "lib/httpserver.hpp"
#include "tests/support/rawhttp.hpp"

namespace tarnwick::testsupport {

// A route's handler that answers 200 with no body, whatever is asked.
http::asio::awaitable<http::response> answerOk(http::request);

class inProcessServer {
 public:
  // Throws when it cannot listen: a test cannot go on without its server. Served on `threads`
  // serving threads, each with connections of its own (the accepting one besides).
  explicit inProcessServer(http::router routes, http::limits bounds = {},
                           http::observer watchers = {}, unsigned threads = 1);
  ~inProcessServer();
  inProcessServer(const inProcessServer&) = delete;
  inProcessServer& operator=(const inProcessServer&) = delete;

  std::uint16_t port() const { return server_->port(); }
  // A new connection to it; throws when it cannot be opened.
  connection connect() const;

 private:
  http::router routes_;
  http::asio::io_context io_;
  std::optional<http::server> server_;
  std::jthread runner_;  // last: it goes first, while everything it uses is still there
};

}  // namespace tarnwick::testsupport
