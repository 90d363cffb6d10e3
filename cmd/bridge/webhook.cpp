#include "cmd/bridge/webhook.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>

#include <boost/beast/core/string.hpp>

#include "lib/jsonread.hpp"

namespace tarnwick {

std::expected<kumaWebhook, std::string> decodeKumaWebhook(std::string_view body) {
  kumaWebhook w;
  // These tables hold pointers into `w`, so json::read fills it in place. On an error `w` is
  // dropped, and a half-filled event never reaches the caller.
  const json::member monitor[] = {{"name", &w.Monitor.Name},
                                  {"url", &w.Monitor.URL},
                                  {"type", &w.Monitor.Type},
                                  {"hostname", json::lenientText{&w.Monitor.Hostname}},
                                  {"pathName", json::lenientText{&w.Monitor.PathName}},
                                  {"tags", json::textPairs{"name", "value", &w.Monitor.Tags}}};
  const json::member heartbeat[] = {
      {"status", &w.Heartbeat.Status},
      {"msg", &w.Heartbeat.Msg},
      {"time", &w.Heartbeat.Time},
      {"localDateTime", json::lenientText{&w.Heartbeat.LocalDateTime}},
      {"timezone", json::lenientText{&w.Heartbeat.Timezone}}};
  const json::member top[] = {{"monitor", json::members(monitor)},
                              {"heartbeat", json::members(heartbeat)},
                              {"msg", &w.Msg}};
  if (auto read = json::read(body, top); !read) return std::unexpected(read.error());
  return w;
}

namespace {

// A heartbeat time with its fraction made nine digits long, so that two such texts compare as
// the times do; nothing when the text is not a time Kuma writes.
std::optional<std::string> comparableTime(std::string_view time) {
  constexpr std::string_view shape = "dddd-dd-dd dd:dd:dd";
  if (time.size() < shape.size()) return std::nullopt;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? !digit(time[i]) : time[i] != shape[i]) return std::nullopt;
  }
  std::string out(time.substr(0, shape.size()));
  std::string_view fraction = time.substr(shape.size());
  if (!fraction.empty()) {
    if (fraction.front() != '.' || fraction.size() < 2 || fraction.size() > 10) return std::nullopt;
    fraction.remove_prefix(1);
    if (!std::ranges::all_of(fraction, digit)) return std::nullopt;
  }
  out += fraction;
  out.append(9 - fraction.size(), '0');
  return out;
}

using digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

digest sha256(std::string_view text) {
  digest d{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d.data());
  return d;
}

// Compares digests, so neither the token's bytes nor its length show in the timing.
bool sameSecret(std::string_view given, std::string_view want) {
  // Hashing gives both sides the same 32 bytes in length, which CRYPTO_memcmp needs, whatever
  // length was sent.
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

std::optional<std::strong_ordering> compareKumaTimes(std::string_view a, std::string_view b) {
  const auto first = comparableTime(a);
  const auto second = comparableTime(b);
  if (!first || !second) return std::nullopt;
  return *first <=> *second;
}

// No response means the request is admitted. The method is judged before the token, so a GET gets
// 405 even without one. With an empty `token` no Authorization header is asked for.
std::optional<http::response> admitWebhook(const http::requestHead& head, std::string_view token) {
  if (head.method_string() != "POST") {
    return http::textError(http::bhttp::status::method_not_allowed, "POST only");
  }
  if (!token.empty() && !carriesBearer(head, token)) {
    auto reply = http::textError(http::bhttp::status::unauthorized, "unauthorized");
    // HTTP requires a 401 to name the scheme it expects.
    reply.set(http::bhttp::field::www_authenticate, "Bearer");
    return reply;
  }
  return std::nullopt;
}

}  // namespace tarnwick
