#pragma once
// The reply forms every path ends in. The server adds "Date" and the connection's framing when
// it sends one.

#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

namespace tarnwick::http {

namespace bhttp = boost::beast::http;

using response = bhttp::response<bhttp::string_body>;

// No body: only the status line, "Date" and "Content-Length: 0".
response emptyReply(bhttp::status status);
// Plain text: "Content-Type: text/plain; charset=utf-8", "X-Content-Type-Options: nosniff",
// and the message followed by one line feed as the body.
response textError(bhttp::status status, std::string_view message);
// 301 to `location`, without a body.
response movedPermanently(std::string_view location);

}  // namespace tarnwick::http
