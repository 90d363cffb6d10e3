#include "kuma/webhook.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>

#include <boost/beast/core/string.hpp>

namespace tarnwick {

namespace {

using digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

digest sha256(std::string_view text) {
  digest d{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d.data());
  return d;
}

// Compares digests, so neither the token's bytes nor its length show in the timing.
bool sameSecret(std::string_view given, std::string_view want) {
  const digest a = sha256(given);
  const digest b = sha256(want);
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool carriesBearer(const http::requestHead& head, std::string_view token) {
  const auto field = head.find(http::bhttp::field::authorization);
  if (field == head.end()) return false;
  const std::string_view value = field->value();
  constexpr std::string_view scheme = "Bearer ";
  // The scheme name is case-insensitive in HTTP; the token is not.
  if (!boost::beast::iequals(value.substr(0, scheme.size()), scheme)) return false;
  return sameSecret(value.substr(scheme.size()), token);
}

}  // namespace

std::optional<http::response> admitWebhook(const http::requestHead& head, std::string_view token) {
  if (head.method_string() != "POST") {
    return http::textError(http::bhttp::status::method_not_allowed, "POST only");
  }
  if (!token.empty() && !carriesBearer(head, token)) {
    auto reply = http::textError(http::bhttp::status::unauthorized, "unauthorized");
    reply.set(http::bhttp::field::www_authenticate, "Bearer");
    return reply;
  }
  return std::nullopt;
}

}  // namespace tarnwick
