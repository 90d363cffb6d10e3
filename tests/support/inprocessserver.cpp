/*
 * Runs the HTTP server inside the test process: the constructor listens first and only then starts
 * the serving thread, so connect() has a bound port to go to.
 */
#include "tests/support/inprocessserver.hpp"

#include <stdexcept>
#include <utility>

namespace tarnwick::testsupport {

http::asio::awaitable<http::response> answerOk(http::request) {
  co_return http::emptyReply(http::bhttp::status::ok);
}

inProcessServer::inProcessServer(http::router routes, http::limits bounds, http::observer watchers,
                                 unsigned threads)
    : routes_(std::move(routes)) {
  // Built from routes_, since the parameter was moved from above.
  server_.emplace(io_, routes_, bounds);
  server_->observe(std::move(watchers));
  if (auto listening = server_->listen("127.0.0.1:0"); !listening) {
    throw std::runtime_error("cannot listen: " + listening.error());
  }
  runner_ = std::jthread([this, threads] { server_->run(threads); });
}

inProcessServer::~inProcessServer() {
  // runner_ is joined right after this body, so serving must be stopped first.
  io_.stop();
}

connection inProcessServer::connect() const {
  auto opened = connection::open(port());
  if (!opened) throw std::runtime_error("cannot connect: " + opened.error());
  return std::move(*opened);
}

}  // namespace tarnwick::testsupport
