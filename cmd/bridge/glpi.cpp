#include "cmd/bridge/glpi.hpp"

#include <cstdlib>

#include <fmt/format.h>

namespace tarnwick {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The record decoded from the session reply.
struct sessionReply {
  std::string SessionToken;
};

}  // namespace

glpiClient::glpiClient(std::string baseURL, std::string appToken, std::string userToken,
                       http::clientOptions options)
    : baseURL(std::move(baseURL)),
      appToken(std::move(appToken)),
      userToken(std::move(userToken)),
      httpClient(std::move(options)) {}

glpiClient newGLPI() {
  http::clientOptions options;
  options.insecure = env("GLPI_INSECURE") == "1";
  options.timeLimit = std::chrono::seconds(glpiApi::requestTimeLimitSeconds);
  return glpiClient(env("GLPI_URL"), env("GLPI_APP_TOKEN"), env("GLPI_USER_TOKEN"),
                    std::move(options));
}

std::expected<std::string, std::string> glpiClient::ensureSession() {
  const std::lock_guard lock(mu);
  if (!session.empty() && now() < expires) return session;

  http::outgoing request;
  request.method = "GET";
  request.url = baseURL + std::string(glpiApi::initSessionPath);
  request.headers = {{"App-Token", appToken}, {"Authorization", "user_token " + userToken}};
  auto reply = httpClient.send(request);
  if (!reply) return std::unexpected(reply.error());

  // GLPI's status code is not trusted either way: only a session token in the body counts.
  sessionReply decoded;
  const json::member fields[] = {{"session_token", &decoded.SessionToken}};
  if (json::read(reply->body, fields) && !decoded.SessionToken.empty()) {
    session = std::move(decoded.SessionToken);
    expires = now() + std::chrono::seconds(glpiApi::sessionLifetimeSeconds);
    return session;
  }
  return std::unexpected(fmt::format("initSession failed: HTTP {}", reply->status));
}

void glpiClient::dropSession(const std::string& token) {
  const std::lock_guard lock(mu);
  if (session == token) session.clear();
}

std::expected<http::incoming, std::string> glpiClient::send(
    std::string_view method, std::string_view path, const std::string& token,
    const std::optional<std::string>& body) {
  http::outgoing request;
  request.method = std::string(method);
  request.url = baseURL + std::string(path);
  request.headers = {{"App-Token", appToken}, {"Session-Token", token}};
  if (body) request.headers.emplace_back("Content-Type", "application/json");
  request.body = body;
  return httpClient.send(request);
}

std::expected<void, std::string> glpiClient::doRequest(std::string_view method,
                                                       std::string_view path,
                                                       const json::value* body,
                                                       std::optional<json::members> out) {
  auto token = ensureSession();
  if (!token) return std::unexpected(token.error());
  std::optional<std::string> encoded;
  if (body) encoded = json::encode(*body);

  auto reply = send(method, path, *token, encoded);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status == 401) {
    // GLPI forgets idle sessions long before our 50 minutes are up, and Kuma never sends an
    // event twice: open a new session and try once more rather than lose the event.
    dropSession(*token);
    token = ensureSession();
    if (!token) return std::unexpected(token.error());
    reply = send(method, path, *token, encoded);
    if (!reply) return std::unexpected(reply.error());
  }
  if (reply->status >= 300) {
    return std::unexpected(fmt::format("{} {}: HTTP {}", method, path, reply->status));
  }
  if (!out) return {};
  return json::read(reply->body, *out);
}

}  // namespace tarnwick
