#include "lib/httpserver.hpp"

namespace tarnwick::http {
response emptyReply(bhttp::status status) {
  response r{status, 11};
  return r;
}
response textError(bhttp::status status, std::string_view message) {
  response r{status, 11};
  r.body() = std::string(message) + "\n";
  return r;
}
response movedPermanently(std::string_view) { return emptyReply(bhttp::status::moved_permanently); }
std::string cleanPath(std::string_view p) { return std::string(p); }
std::optional<std::vector<std::string>> decodedSegments(std::string_view) { return std::nullopt; }
void router::add(route r) { routes_.push_back({{}, std::move(r)}); }
std::variant<response, const route*> router::resolve(const requestHead&) const {
  return emptyReply(bhttp::status::not_found);
}
std::expected<asio::ip::tcp::endpoint, std::string> resolveListen(std::string_view) {
  return std::unexpected(std::string("not implemented"));
}
server::server(asio::io_context& io, const router& routes) : io_(io), routes_(routes) {}
std::expected<void, std::string> server::listen(std::string_view) {
  return std::unexpected(std::string("not implemented"));
}
std::uint16_t server::port() const { return 0; }
std::string server::run(unsigned) { return "not implemented"; }
unsigned usableCpus() { return 1; }
}  // namespace tarnwick::http
