// Connections whose serving ends on an error rather than with an orderly close: each is counted
// by its cause for the metrics, and the unexpected ones are logged, at most once a minute. The
// server runs in this process; a route whose admit throws ends the serving of its connection.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/metrics.hpp"
#include "lib/httpserver.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/exposition.hpp"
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
using tarnwick::testsupport::seriesValue;

std::string errorsOf(std::string_view cause) {
  return fmt::format("tarnwick_connection_errors_total{{cause=\"{}\"}}", cause);
}

class failingRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    http::router routes;
    routes.add({.path = "/healthz", .handle = answerOk});
    routes.add({.path = "/broken",
                .admit = [](const http::requestHead&) -> std::optional<http::response> {
                  throw std::runtime_error("admit broke\non two lines");
                },
                .handle = answerOk});
    server_.emplace(std::move(routes), http::limits{},
                    http::observer{.connectionFailed = [this](http::connectionFailure why) {
                      metrics_.connectionFailed(http::nameOf(why));
                    }});
  }

  connection connect() { return server_->connect(); }

  std::optional<double> errors(std::string_view cause) const {
    return seriesValue(metrics_.exposition(), errorsOf(cause));
  }

  // Waits for the count to reach `want`, at most a few seconds.
  bool unexpectedErrorsReach(double want) const {
    eventually([&] { return errors("unexpected") >= want; }, 10s, 5ms);
    return errors("unexpected") == want;
  }

  tarnwick::bridgeMetrics metrics_{"test"};
  std::optional<inProcessServer> server_;  // after the metrics it feeds
};

TEST_F(failingRoute, everyCauseIsAtZeroBeforeAnyFailure) {
  for (const std::string_view cause : http::connectionFailureNames) {
    SCOPED_TRACE(cause);
    EXPECT_EQ(errors(cause), 0.0);
  }
}

TEST_F(failingRoute, aThrowingRouteClosesItsConnectionAndIsCountedAndLoggedOnce) {
  testing::internal::CaptureStderr();
  for (int i = 1; i <= 2; ++i) {
    SCOPED_TRACE(i);
    connection conn = connect();
    ASSERT_TRUE(conn.send(get("/broken")));
    EXPECT_TRUE(conn.peerClosed(5s));
    EXPECT_EQ(conn.unread(), "");
    EXPECT_TRUE(unexpectedErrorsReach(i));
  }
  // Connections that end in order count nothing: one answered, one closed unused.
  {
    connection conn = connect();
    ASSERT_TRUE(conn.send(get("/healthz")));
    const auto answered = conn.readReply();
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(answered->status, 200);
  }
  { connection unused = connect(); }
  connection last = connect();
  ASSERT_TRUE(last.send(get("/healthz")));
  ASSERT_TRUE(last.readReply());
  const std::string logged = testing::internal::GetCapturedStderr();

  EXPECT_EQ(errors("unexpected"), 2.0);
  EXPECT_EQ(errors("peer_gone"), 0.0);
  EXPECT_EQ(errors("timeout"), 0.0);
  const std::string line =
      "http: serving a connection failed: admit broke\\x0aon two lines; 1 connections ended on "
      "an unexpected error since the last such line\n";
  EXPECT_NE(logged.find(line), std::string::npos) << logged;
  EXPECT_EQ(logged.find("serving a connection failed"), logged.rfind("serving a connection failed"))
      << logged;
}

}  // namespace
