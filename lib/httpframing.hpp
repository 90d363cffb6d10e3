#pragma once
// What the front decides from a request's head and framing alone: which requests are refused
// and with which status, when a client waiting to send its body is told to go on, and whether a
// connection stays open after a reply. These are the rules a request smuggled past another
// server on the way would meet, so they live apart from the sockets and the timers, where each
// can be checked on parsed data alone. No function here does any I/O.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/optional/optional.hpp>
#include <boost/system/error_code.hpp>

#include "lib/replies.hpp"
#include "lib/router.hpp"

namespace tarnwick::http {

// The largest request head read; a longer one is answered 431.
inline constexpr std::uint32_t headLimit = 64 * 1024;

// What a client that asked for it reads before it sends its body; HTTP/1.0 clients get none.
inline constexpr std::string_view continueInterim = "HTTP/1.1 100 Continue\r\n\r\n";

// How a connection goes on after an exchange.
enum class after {
  nextRequest,
  close,
  closeUnread,  // request bytes may still be on their way: drain them before closing
  drop,         // the peer is gone or silent: nothing more to send
};

// What a reply takes over from the request it answers.
struct replyFrame {
  unsigned version = 11;
  bool keepAlive = false;
  bool headOnly = false;
};

replyFrame frameOf(const request& message);

// The reply to a request whose head cannot be read, given the bytes read so far; nothing when
// nobody is left to read one (the client closed, or the read failed below HTTP).
std::optional<response> headRefusal(const boost::system::error_code& readError,
                                    std::string_view received);

// The reply to a request whose body cannot be read: 413 past the route's limit, 400 for a body
// that breaks its framing; nothing when nobody is left to read one.
std::optional<response> bodyRefusal(const boost::system::error_code& readError);

// A request whose framing another server on the way might read differently is refused 400: a
// transfer coding other than exactly "chunked", any transfer coding in HTTP/1.0, and a Host
// missing from an HTTP/1.1 request, given twice or not a host at all.
std::optional<response> framingRefusal(const requestHead& head);

// Host's value as RFC 9110 has it: a registered name, an IPv4 address or an IP literal in
// brackets, then an optional port; or empty.
bool validHost(std::string_view host);

// 413 for a length declared past the route's limit (as the parser read it), before any of the
// body is read.
std::optional<response> declaredLengthRefusal(boost::optional<std::uint64_t> declared,
                                              std::size_t bodyLimit);

// After an answer given from the head alone: an announced body left unread would be taken for
// the next request, so the connection closes (draining what comes) rather than going on.
after afterEarlyAnswer(bool bodyAnnounced);

// Whether the client waits for "100 Continue" before sending the body it announced.
bool wantsContinue(const requestHead& head, bool bodyAnnounced);

// Sets the reply's version and its connection fields: kept open only when the client asked
// and the connection goes on to another request while the server is not closing. Returns how
// the connection goes on once the reply is sent.
after frameReply(response& reply, replyFrame frame, after next, bool closing);

response bodyTooLarge();
response requestTimedOut();

}  // namespace tarnwick::http
