// What the front decides from a request's framing, on requests read by the same parser the
// server uses but without a socket: which are refused with which status, when "100 Continue"
// goes out, and whether the connection stays open after a reply. What these look like on the
// wire, and that nothing hidden in a refused body is ever answered, is checked in
// front_e2e_test.cpp.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "lib/httpframing.hpp"

namespace tarnwick::http {
namespace {

using boost::system::error_code;

// A request as the server reads it: the head first, held to the head limit, then the body held
// to the route's limit.
struct parsed {
  request message;
  bool bodyAnnounced = false;
  boost::optional<std::uint64_t> declared;
  error_code headError;
  error_code bodyError;
};

using parser = bhttp::request_parser<bhttp::string_body>;

// Feeds the parser what it takes of `bytes`, up to the end of the head when `headOnly`.
error_code feed(parser& p, std::string_view& bytes, bool closed, bool headOnly) {
  error_code ec;
  while (!bytes.empty() && !(headOnly && p.is_header_done())) {
    const std::size_t used = p.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    bytes.remove_prefix(used);
    if (ec == bhttp::error::need_more) ec = {};
    if (ec || used == 0) break;
  }
  const bool wanted = headOnly ? !p.is_header_done() : !p.is_done();
  if (!ec && closed && wanted) p.put_eof(ec);
  return ec;
}

// `closed`: the client closes after these bytes.
parsed parse(std::string_view bytes, bool closed = false, std::size_t bodyLimit = 1 << 20) {
  parser p;
  p.header_limit(headLimit);
  p.body_limit(boost::none);
  p.eager(false);
  parsed out;
  out.headError = feed(p, bytes, closed, true);
  if (out.headError || !p.is_header_done()) return out;
  out.bodyAnnounced = !p.is_done();
  out.declared = p.content_length();
  p.body_limit(bodyLimit);
  p.eager(true);
  out.bodyError = feed(p, bytes, closed, false);
  out.message = p.get();
  return out;
}

// The status of a refusal, 0 for none.
unsigned statusOf(const std::optional<response>& refusal) {
  return refusal ? refusal->result_int() : 0;
}

TEST(httpFraming, headsThatCannotBeReadAreRefusedByWhatIsWrong) {
  struct Case {
    std::string name;
    std::string bytes;
    bool closed;
    unsigned status;
  };
  const Case cases[] = {
      {"another version, well formed", "GET / HTTP/2.0\r\n\r\n", false, 505},
      {"an older version", "GET / HTTP/0.9\r\n\r\n", false, 505},
      {"a version that is no version", "GET / HTTP/1.x\r\n\r\n", false, 400},
      {"a version of three digits", "GET / HTTP/12.0\r\n\r\n", false, 400},
      {"a minor version of two digits", "GET / HTTP/1.10\r\n\r\n", false, 400},
      {"not HTTP", "HELLO\r\n\r\n", false, 400},
      {"a field without a colon", "GET / HTTP/1.1\r\nHost a\r\n\r\n", false, 400},
      {"a length that is no number", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: ten\r\n\r\n",
       false, 400},
      {"a head past the limit",
       "GET / HTTP/1.1\r\nX-Big: " + std::string(headLimit, 'a') + "\r\n\r\n", false, 431},
      {"a head just within the limit",
       "GET / HTTP/1.1\r\nX-Big: " + std::string(headLimit - 64, 'a') + "\r\n\r\n", false, 0},
      {"a head cut short by the client's close", "GET / HTTP/1.1\r\nHo", true, 400},
      {"chunked twice, which the parser refuses itself",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       false, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const parsed got = parse(c.bytes, c.closed);
    EXPECT_EQ(got.headError.failed(), c.status != 0) << got.headError.message();
    if (got.headError) {
      EXPECT_EQ(statusOf(headRefusal(got.headError, c.bytes)), c.status);
    }
  }
}

// Nobody is left to read a reply, or the read failed below HTTP: the connection is dropped.
TEST(httpFraming, readsThatEndBelowHttpGetNoReply) {
  const error_code cases[] = {
      bhttp::error::end_of_stream,
      boost::asio::error::connection_reset,
      boost::asio::error::operation_aborted,
      boost::asio::error::eof,
  };
  for (const error_code& ec : cases) {
    SCOPED_TRACE(ec.message());
    EXPECT_FALSE(headRefusal(ec, "GET / HTTP/2.0\r\n\r\n"));
    EXPECT_FALSE(bodyRefusal(ec));
  }
}

TEST(httpFraming, bodiesThatBreakTheirFramingAreRefused) {
  struct Case {
    std::string name;
    std::string bytes;
    bool closed;
    unsigned status;
  };
  const std::string chunkedHead =
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  const Case cases[] = {
      {"chunks within the limit", chunkedHead + "8\r\n01234567\r\n0\r\n\r\n", false, 0},
      {"chunks past the limit", chunkedHead + "9\r\n012345678\r\n0\r\n\r\n", false, 413},
      {"a chunk size that is no number", chunkedHead + "zz\r\n", false, 400},
      {"chunks cut short by the client's close", chunkedHead + "8\r\n0123", true, 400},
      {"a body cut short by the client's close",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 8\r\n\r\n0123", true, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const parsed got = parse(c.bytes, c.closed, 8);
    ASSERT_FALSE(got.headError) << got.headError.message();
    EXPECT_EQ(got.bodyError.failed(), c.status != 0) << got.bodyError.message();
    if (got.bodyError) {
      EXPECT_EQ(statusOf(bodyRefusal(got.bodyError)), c.status);
    }
  }
}

TEST(httpFraming, framingAnotherServerMightReadDifferentlyIsRefused) {
  struct Case {
    std::string name;
    std::string head;
    bool refused;
  };
  const auto post11 = [](std::string_view fields) {
    return "POST / HTTP/1.1\r\nHost: a\r\n" + std::string(fields) + "\r\n";
  };
  const Case cases[] = {
      {"a length", post11("Content-Length: 2\r\n"), false},
      {"chunked", post11("Transfer-Encoding: chunked\r\n"), false},
      {"chunked in capitals", post11("Transfer-Encoding: CHUNKED\r\n"), false},
      {"gzip", post11("Transfer-Encoding: gzip\r\n"), true},
      {"identity", post11("Transfer-Encoding: identity\r\n"), true},
      {"a coding that only starts like chunked", post11("Transfer-Encoding: xchunked\r\n"), true},
      {"chunked, then another coding", post11("Transfer-Encoding: chunked, identity\r\n"), true},
      {"another coding, then chunked", post11("Transfer-Encoding: gzip, chunked\r\n"), true},
      {"another coding, then chunked in a field of its own",
       post11("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"), true},
      {"HTTP/1.0 chunked", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", true},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", false},
      {"HTTP/1.0 with a Host that is no host", "GET / HTTP/1.0\r\nHost: a b\r\n\r\n", true},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", true},
      {"HTTP/1.1 with an empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", false},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", true},
      {"a Host with a path", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const parsed got = parse(c.head);
    ASSERT_FALSE(got.headError) << got.headError.message();
    EXPECT_EQ(statusOf(framingRefusal(got.message)), c.refused ? 400u : 0u);
  }
}

TEST(httpFraming, aHostIsANameOrAnAddressAndAPort) {
  struct Case {
    std::string_view host;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"glpi.example", true},
      {"glpi.example:8080", true},
      {"glpi.example:", true},
      {"192.0.2.1:80", true},
      {"[::1]", true},
      {"[2001:db8::1]:8080", true},
      {"[v1.fe80::1]", true},
      {"xn--bcher-kva.example", true},
      {"a%20b", true},
      {"a b", false},
      {"a/b", false},
      {"a:8o", false},
      {"a:80:80", false},
      {"user@glpi.example", false},
      {"[::1", false},
      {"[]", false},
      {"[::1]8080", false},
      {"[::1]:80a", false},
      {"[::g]", false},
      {"::1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(validHost(c.host), c.valid);
  }
}

// Answered from the head alone (a refusal of the route, or a declared length past its limit):
// a body the client announced is never read, so the connection cannot go on.
TEST(httpFraming, anAnswerFromTheHeadClosesWhenABodyWasAnnounced) {
  struct Case {
    std::string name;
    std::string head;
    unsigned status;
    after next;
  };
  const std::size_t limit = 1 << 20;
  const auto post = [](std::string_view fields) {
    return "POST / HTTP/1.1\r\nHost: a\r\n" + std::string(fields) + "\r\n";
  };
  const Case cases[] = {
      {"no body", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 0, after::nextRequest},
      {"an empty body", post("Content-Length: 0\r\n"), 0, after::nextRequest},
      {"a body at the limit", post("Content-Length: 1048576\r\n"), 0, after::closeUnread},
      {"a body past the limit", post("Content-Length: 1048577\r\n"), 413, after::closeUnread},
      {"chunks, of no declared length", post("Transfer-Encoding: chunked\r\n"), 0,
       after::closeUnread},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const parsed got = parse(c.head);
    ASSERT_FALSE(got.headError) << got.headError.message();
    EXPECT_EQ(statusOf(declaredLengthRefusal(got.declared, limit)), c.status);
    EXPECT_EQ(afterEarlyAnswer(got.bodyAnnounced), c.next);
  }
}

TEST(httpFraming, continueGoesOutOnlyToAnHttp11ClientWaitingWithItsBody) {
  struct Case {
    std::string name;
    std::string head;
    bool sent;
  };
  const Case cases[] = {
      {"a length",
       "POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n", true},
      {"chunks",
       "POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n",
       true},
      {"written in capitals",
       "POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-Continue\r\nContent-Length: 2\r\n\r\n", true},
      {"without Expect", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n", false},
      {"another expectation",
       "POST / HTTP/1.1\r\nHost: a\r\nExpect: 200-ok\r\nContent-Length: 2\r\n\r\n", false},
      {"no body to wait with",
       "POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n", false},
      {"HTTP/1.0, which knows no interim replies",
       "POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const parsed got = parse(c.head);
    ASSERT_FALSE(got.headError) << got.headError.message();
    EXPECT_EQ(wantsContinue(got.message, got.bodyAnnounced), c.sent);
  }
}

// A reply's version and connection fields, from the request it answers and how the connection
// goes on after it.
TEST(httpFraming, theConnectionStaysOpenOnlyWhenTheClientAskedAndAllIsWell) {
  struct Case {
    std::string name;
    std::string head;
    after next;
    bool closing;
    std::optional<std::string> connectionField;
    after then;
  };
  const std::string plain11 = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string kept10 = "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n";
  const Case cases[] = {
      {"HTTP/1.1", plain11, after::nextRequest, false, std::nullopt, after::nextRequest},
      {"HTTP/1.1 asking to close", "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       after::nextRequest, false, "close", after::close},
      {"HTTP/1.1 while the server stops", plain11, after::nextRequest, true, "close", after::close},
      {"HTTP/1.1 after a handler failed", plain11, after::close, false, "close", after::close},
      {"HTTP/1.1 with its body unread", plain11, after::closeUnread, false, "close",
       after::closeUnread},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", after::nextRequest, false, std::nullopt, after::close},
      {"HTTP/1.0 with its body unread", "GET / HTTP/1.0\r\n\r\n", after::closeUnread, false,
       std::nullopt, after::closeUnread},
      {"HTTP/1.0 keep-alive", kept10, after::nextRequest, false, "keep-alive", after::nextRequest},
      {"HTTP/1.0 keep-alive while the server stops", kept10, after::nextRequest, true, "close",
       after::close},
      {"HTTP/1.0 keep-alive with its body unread", kept10, after::closeUnread, false, "close",
       after::closeUnread},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const parsed got = parse(c.head);
    ASSERT_FALSE(got.headError) << got.headError.message();
    response reply = textError(bhttp::status::ok, "ok");
    const after then = frameReply(reply, frameOf(got.message), c.next, c.closing);
    EXPECT_EQ(then, c.then);
    EXPECT_EQ(reply.version(), got.message.version());
    const auto field = reply.find(bhttp::field::connection);
    EXPECT_EQ(field == reply.end() ? std::nullopt : std::optional(std::string(field->value())),
              c.connectionField);
    EXPECT_EQ(reply.count(bhttp::field::connection), c.connectionField ? 1u : 0u);
  }
}

TEST(httpFraming, aReplyToHeadCarriesNoBody) {
  EXPECT_TRUE(frameOf(parse("HEAD / HTTP/1.1\r\nHost: a\r\n\r\n").message).headOnly);
  EXPECT_FALSE(frameOf(parse("GET / HTTP/1.1\r\nHost: a\r\n\r\n").message).headOnly);
}

}  // namespace
}  // namespace tarnwick::http
