/*
 * Builds complete HTTP/1.1 replies, each with its Content-Length already set.
 */
#include "lib/replies.hpp"

namespace tarnwick::http {

response emptyReply(bhttp::status status) {
  response r{status, 11};
  r.prepare_payload();
  return r;
}

response textError(bhttp::status status, std::string_view message) {
  response r{status, 11};
  r.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  r.set("X-Content-Type-Options", "nosniff");
  r.body().reserve(message.size() + 1);
  r.body().append(message).push_back('\n');
  // Must follow the body's last change, since Content-Length is taken from its size.
  r.prepare_payload();
  return r;
}

response movedPermanently(std::string_view location) {
  response r = emptyReply(bhttp::status::moved_permanently);
  // Adding a header after prepare_payload is fine: the body stays empty.
  r.set(bhttp::field::location, location);
  return r;
}

}  // namespace tarnwick::http
