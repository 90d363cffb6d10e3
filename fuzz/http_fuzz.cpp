// Raw bytes from a client through the server's own connection loop: request heads and bodies,
// pipelining, chunked bodies, "Expect: 100-continue", HTTP/1.0. The loop runs over a socket pair
// on a local io_context; the client sends the input, closes its sending side and reads every
// reply until the server closes. /webhook is admitted by the service's own rules (POST, bearer
// token) and decodes the payload; /healthz answers 200.
//
// Beyond not crashing or hanging: what the server sends is whole HTTP/1.x replies one after
// another, each with its Date and none of them a 500; and a first request whose framing a
// server on the way could read differently (a transfer coding other than exactly "chunked", a
// Host missing from HTTP/1.1 or repeated) gets one 400 and nothing after it, so nothing in its
// body is ever run as a request.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "fuzz/invariants.hpp"
#include "kuma/webhook.hpp"
#include "lib/httpserver.hpp"

namespace {

namespace asio = boost::asio;
namespace http = tarnwick::http;
using tcp = asio::ip::tcp;

// The webhook route's answer short of GLPI, which the fuzzer does not reach.
asio::awaitable<http::response> decodeOnly(http::request req) {
  const auto event = tarnwick::decodeKumaWebhook(req.body());
  if (!event) co_return http::textError(http::bhttp::status::bad_request, "bad json");
  if (event->Monitor.Name.empty()) co_return http::emptyReply(http::bhttp::status::accepted);
  co_return http::emptyReply(http::bhttp::status::ok);
}

asio::awaitable<http::response> healthy(http::request) {
  co_return http::emptyReply(http::bhttp::status::ok);
}

struct service {
  std::string webhookToken = "3f9c2a7e-example-token";
  http::router routes;

  service() {
    routes.add({.path = "/webhook",
                .bodyLimit = tarnwick::webhookBodyLimit,
                .admit =
                    [this](const http::requestHead& head) {
                      return tarnwick::admitWebhook(head, webhookToken);
                    },
                .handle = decodeOnly});
    routes.add({.path = "/healthz", .handle = healthy});
  }
};

const service& theService() {
  static const service s;
  return s;
}

// Sends all of `input`, then reads until the server closes.
asio::awaitable<void> client(tcp::socket socket, std::string_view input, std::string& received) {
  constexpr auto tupled = asio::as_tuple(asio::use_awaitable);
  // A write cut short means the server closed first; its replies are read all the same.
  co_await asio::async_write(socket, asio::buffer(input), tupled);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  char chunk[4096];
  for (;;) {
    auto [readError, n] = co_await socket.async_read_some(asio::buffer(chunk), tupled);
    received.append(chunk, n);
    if (readError) break;
  }
}

// The server's connection loop takes a TCP socket; a Unix socket pair serves as one, since the
// loop only reads, writes, waits and shuts down.
tcp::socket asTcp(asio::io_context& io, asio::local::stream_protocol::socket& end) {
  tcp::socket socket(io);
  socket.assign(tcp::v4(), end.release());
  return socket;
}

// The length of the reply at the start of `out`, 0 when none is there whole. A reply whose
// head announces a body but is followed by the next status line (or nothing) answered a HEAD;
// no body this server sends starts like a status line.
std::size_t wholeReply(std::string_view out) {
  const std::size_t headEnd = out.find("\r\n\r\n");
  if (!out.starts_with("HTTP/1.") || headEnd == std::string_view::npos) return 0;
  const std::string_view head = out.substr(0, headEnd + 4);
  http::bhttp::response_parser<http::bhttp::empty_body> parser;
  parser.skip(true);
  boost::system::error_code ec;
  parser.put(asio::buffer(head.data(), head.size()), ec);
  if (ec || !parser.is_header_done()) return 0;
  const auto& reply = parser.get();
  if (reply.result_int() < 200) return head.size();
  if (reply.find(http::bhttp::field::date) == reply.end()) return 0;
  const std::string_view rest = out.substr(head.size());
  const std::string_view declared = reply[http::bhttp::field::content_length];
  std::size_t bodyLength = 0;
  const auto [end, failed] =
      std::from_chars(declared.data(), declared.data() + declared.size(), bodyLength);
  if (declared.empty() || failed != std::errc{} || end != declared.data() + declared.size()) {
    return 0;
  }
  if (rest.empty() || rest.starts_with("HTTP/1.")) return head.size();
  return rest.size() < bodyLength ? 0 : head.size() + bodyLength;
}

// Whether the input starts with a whole request head, read as the server reads one, whose
// framing must be refused.
bool framingToRefuse(std::string_view input) {
  const std::size_t headEnd = input.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return false;
  http::bhttp::request_parser<http::bhttp::empty_body> parser;
  parser.header_limit(64 * 1024);
  parser.eager(false);
  boost::system::error_code ec;
  parser.put(asio::buffer(input.data(), headEnd + 4), ec);
  if (ec || !parser.is_header_done()) return false;
  const auto& head = parser.get();
  const auto codings = head.equal_range(http::bhttp::field::transfer_encoding);
  const auto codingCount = std::distance(codings.first, codings.second);
  const bool badCoding =
      codingCount > 1 ||
      (codingCount == 1 && !boost::beast::iequals(codings.first->value(), "chunked"));
  const auto hosts = head.equal_range(http::bhttp::field::host);
  const auto hostCount = std::distance(hosts.first, hosts.second);
  const bool badHost = hostCount > 1 || (hostCount == 0 && head.version() >= 11);
  return badCoding || badHost;
}

void requireOneRefusal(std::string_view out) {
  tarnwick::fuzz::require(out.size() > 12 && out.substr(8, 5) == " 400 ",
                          "a request with refused framing was not answered 400");
  tarnwick::fuzz::require(wholeReply(out) == out.size(),
                          "something followed the 400 for refused framing");
}

void requireWholeReplies(std::string_view out) {
  while (!out.empty()) {
    const std::size_t length = wholeReply(out);
    tarnwick::fuzz::require(length > 0, "the server sent something other than whole replies");
    out.remove_prefix(length);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  asio::io_context io;
  asio::local::stream_protocol::socket serverEnd(io);
  asio::local::stream_protocol::socket clientEnd(io);
  asio::local::connect_pair(serverEnd, clientEnd);
  std::string received;
  asio::co_spawn(io, http::serveConnection(asTcp(io, serverEnd), theService().routes),
                 asio::detached);
  asio::co_spawn(io, client(asTcp(io, clientEnd), input, received), asio::detached);
  io.run();
  requireWholeReplies(received);
  if (framingToRefuse(input)) requireOneRefusal(received);
  // Only a route that throws is answered 500, and neither of these has cause to.
  tarnwick::fuzz::require(received.find("HTTP/1.1 500") == std::string::npos &&
                              received.find("HTTP/1.0 500") == std::string::npos,
                          "a request was answered 500");
  return 0;
}
