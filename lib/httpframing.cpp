#include "lib/httpframing.hpp"

#include <algorithm>
#include <cctype>
#include <iterator>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

namespace tarnwick::http {

namespace {

bool isChunked(std::string_view coding) {
  return boost::beast::iequals(coding, "chunked");
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The parser takes any version but 1.0 and 1.1 for a malformed request line; one that is
// well formed otherwise ("HTTP/2.0") is answered 505.
bool namesAnotherVersion(std::string_view received) {
  const std::string_view line = received.substr(0, received.find("\r\n"));
  if (line.size() == received.size()) return false;
  const std::string_view version = line.substr(line.rfind(' ') + 1);
  return version.size() == 8 && version.starts_with("HTTP/") && isDigit(version[5]) &&
         version[6] == '.' && isDigit(version[7]);
}

bool isHttpError(const boost::system::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category();
}

}  // namespace

replyFrame frameOf(const request& message) {
  return {message.version(), message.keep_alive(), message.method() == bhttp::verb::head};
}

std::optional<response> headRefusal(const boost::system::error_code& readError,
                                    std::string_view received) {
  if (readError == bhttp::error::end_of_stream) return std::nullopt;
  if (readError == bhttp::error::bad_version && namesAnotherVersion(received)) {
    return textError(bhttp::status::http_version_not_supported, "HTTP version not supported");
  }
  if (readError == bhttp::error::header_limit) {
    return textError(bhttp::status::request_header_fields_too_large,
                     "request header fields too large");
  }
  if (isHttpError(readError)) return textError(bhttp::status::bad_request, "bad request");
  return std::nullopt;
}

std::optional<response> bodyRefusal(const boost::system::error_code& readError) {
  if (readError == bhttp::error::body_limit) return bodyTooLarge();
  return headRefusal(readError, {});
}

bool validHost(std::string_view host) {
  const auto nameChar = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           std::string_view("-._~%!$&'()*+,;=").contains(c);
  };
  std::string_view name = host;
  if (name.starts_with('[')) {
    const std::size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view literal = name.substr(1, close - 1);
    const bool literalRight = !literal.empty() && std::ranges::all_of(literal, [](char c) {
      return std::isxdigit(static_cast<unsigned char>(c)) != 0 ||
             std::string_view(":.vV-._~!$&'()*+,;=").contains(c);
    });
    if (!literalRight) return false;
    name = name.substr(close + 1);
    if (name.empty()) return true;
    if (!name.starts_with(':')) return false;
    return std::ranges::all_of(name.substr(1), isDigit);
  }
  const std::size_t colon = name.rfind(':');
  if (colon != std::string_view::npos) {
    if (!std::ranges::all_of(name.substr(colon + 1), isDigit)) return false;
    name = name.substr(0, colon);
  }
  return std::ranges::all_of(name, nameChar);
}

// A coding other than "chunked" would have its body read as the next request; HTTP/1.0 knows
// no codings at all (RFC 9112 6.1: its framing is faulty and the connection must close).
std::optional<response> framingRefusal(const requestHead& head) {
  const auto codings = head.equal_range(bhttp::field::transfer_encoding);
  const auto codingCount = std::distance(codings.first, codings.second);
  const bool plainChunked = codingCount == 1 && isChunked(codings.first->value());
  const bool codingRight = codingCount == 0 || (plainChunked && head.version() >= 11);
  const auto hosts = head.equal_range(bhttp::field::host);
  const auto hostCount = std::distance(hosts.first, hosts.second);
  const bool hostRight = (hostCount == 1 && validHost(hosts.first->value())) ||
                         (hostCount == 0 && head.version() < 11);
  if (codingRight && hostRight) return std::nullopt;
  return textError(bhttp::status::bad_request, "bad request");
}

std::optional<response> declaredLengthRefusal(boost::optional<std::uint64_t> declared,
                                              std::size_t bodyLimit) {
  if (declared && *declared > bodyLimit) return bodyTooLarge();
  return std::nullopt;
}

after afterEarlyAnswer(bool bodyAnnounced) {
  return bodyAnnounced ? after::closeUnread : after::nextRequest;
}

bool wantsContinue(const requestHead& head, bool bodyAnnounced) {
  return bodyAnnounced && head.version() >= 11 &&
         boost::beast::iequals(head[bhttp::field::expect], "100-continue");
}

after frameReply(response& reply, replyFrame frame, after next, bool closing) {
  const bool askedToKeep = frame.keepAlive;
  const bool keep = askedToKeep && next == after::nextRequest && !closing;
  reply.version(frame.version);
  reply.keep_alive(keep);
  // HTTP/1.0 closes by default, but a client that asked to keep the connection is told.
  if (askedToKeep && !keep && frame.version < 11) reply.set(bhttp::field::connection, "close");
  if (next == after::nextRequest && !keep) return after::close;
  return next;
}

response bodyTooLarge() {
  return textError(bhttp::status::payload_too_large, "request body too large");
}

response requestTimedOut() {
  return textError(bhttp::status::request_timeout, "request timeout");
}

}  // namespace tarnwick::http
