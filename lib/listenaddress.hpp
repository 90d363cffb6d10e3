#pragma once
// Listen addresses as operators write them (":8080", "127.0.0.1:9000", "[::1]:80", "host:http")
// and the endpoints they resolve to, with error texts that read as other servers' do.

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace tarnwick::http {

// Splits "host:port" and resolves it; the error reads like "listen tcp: address 8080: missing
// port in address". No host means every interface, an empty port any free one, and a port name
// is looked up in /etc/services.
std::expected<boost::asio::ip::tcp::endpoint, std::string> resolveListen(std::string_view address);

// Whether the address leaves out the host (":8080"): every interface, IPv4 and IPv6.
bool namesEveryInterface(std::string_view address);

// "127.0.0.1:8080", "[::1]:8080": an endpoint as the log lines show it.
std::string endpointText(const boost::asio::ip::tcp::endpoint& at);

// System error texts read as part of a sentence: "bind: address already in use".
std::string lowerFirst(std::string text);
std::string errnoText(const boost::system::error_code& ec);

}  // namespace tarnwick::http
