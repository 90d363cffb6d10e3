#include "glpi/glpisession.hpp"

#include <utility>

#include <fmt/format.h>

#include "glpi/glpianswer.hpp"
#include "lib/jsonread.hpp"

namespace tarnwick {

namespace {

constexpr auto probeInterval = std::chrono::seconds(5);
// A good exchange this recent says GLPI can be used without asking it again.
constexpr auto freshExchange = std::chrono::seconds(30);

// The record decoded from the session reply.
struct sessionReply {
  std::string SessionToken;
};

glpiError passing(std::string text) {
  return {.kind = failureKind::passing, .text = std::move(text), .answered = true};
}

// No answer came: what the request asked for may be made all the same.
glpiError unanswered(std::string text) {
  return {.kind = failureKind::passing, .text = std::move(text), .answered = false};
}

// "HTTP STATUS", and GLPI's error code and message when it answered with its error list: a
// status alone cannot tell a disabled API from a wrong token.
std::string statusText(const http::incoming& reply) {
  const auto words = glpiErrorWords(reply.body);
  if (!words) return fmt::format("HTTP {}", reply.status);
  return fmt::format("HTTP {} {}", reply.status, *words);
}

// GLPI checks the API client (its address, its app token) on every call, and answers those checks
// as failed while its database is going away (seen on GLPI 10): like a refused session, that is
// GLPI's to get over or the operator's to mend, never the request's own fault.
bool apiClientRefused(const http::incoming& reply) {
  const auto code = glpiErrorCode(reply.body);
  return code && (*code == "ERROR_NOT_ALLOWED_IP" || *code == "ERROR_WRONG_APP_TOKEN_PARAMETER" ||
                  *code == "ERROR_APP_TOKEN_PARAMETERS_MISSING");
}

}  // namespace

// A reply of 300 or more: GLPI turned down the request itself, or could not serve it now (a
// lost session, too many requests, a fault or a proxy of its own). A 4xx is GLPI's refusal of the
// request, never worth trying again; but for the API client's checks above, and for the database
// failing under a request, which GLPI 11 answers with a 4xx and the database's words.
glpiError statusError(std::string_view method, std::string_view path, const http::incoming& reply) {
  const long status = reply.status;
  const bool refused = status >= 400 && status < 500 && status != 401 && status != 408 &&
                       status != 429 && !apiClientRefused(reply) &&
                       !glpiDatabaseTrouble(reply.body);
  return {.kind = refused ? failureKind::refused : failureKind::passing,
          .text = fmt::format("{} {}: {}", method, path, statusText(reply)),
          .answered = true};
}

// A page in place of GLPI's reply is named by its title, which tells GLPI's pages apart (its
// database away, or not yet migrated after an upgrade).
glpiError notGlpiReply(std::string_view method, std::string_view path, const http::incoming& reply,
                       std::string_view why) {
  const auto title = pageTitle(reply.body);
  return passing(fmt::format("{} {}: HTTP {}: not GLPI's reply ({})", method, path, reply.status,
                             title ? fmt::format("page \"{}\"", *title) : std::string(why)));
}

glpiSession::glpiSession(std::string baseURL, std::string appToken, std::string userToken,
                         http::clientOptions options, glpiSessionHooks told)
    : baseURL_(std::move(baseURL)),
      appToken_(std::move(appToken)),
      userToken_(std::move(userToken)),
      http_(std::move(options)),
      told_(std::move(told)) {}

http::clientOptions glpiClientOptions(bool insecure) {
  http::clientOptions options;
  options.insecure = insecure;
  options.timeLimit = std::chrono::seconds(glpiApi::requestTimeLimitSeconds);
  return options;
}

glpiResult<std::string> glpiSession::ensureSession() {
  const heldLock lock(mu_);
  if (!session_.empty() && told_.now() < expires_) return session_;
  auto token = newSession();
  if (!token) return token;
  session_ = *token;
  expires_ = told_.now() + std::chrono::seconds(glpiApi::sessionLifetimeSeconds);
  return token;
}

glpiResult<std::string> glpiSession::newSession() {
  http::outgoing request;
  request.method = "GET";
  request.url = baseURL_ + std::string(glpiApi::initSessionPath);
  request.headers = {{"App-Token", appToken_}, {"Authorization", "user_token " + userToken_}};
  auto reply = timed(glpiOperation::session, request);
  if (!reply) return std::unexpected(failedWith(passing(reply.error())));

  // GLPI's status code is not trusted either way: only a session token in the body counts.
  sessionReply decoded;
  const json::member fields[] = {{"session_token", &decoded.SessionToken}};
  const auto read = json::read(reply->body, fields);
  if (read && !decoded.SessionToken.empty()) {
    succeeded();
    told_.opened();
    return std::move(decoded.SessionToken);
  }
  if (reply->status >= 300) {
    return std::unexpected(failedWith(passing("initSession failed: " + statusText(*reply))));
  }
  const std::string why = read ? "no session_token" : read.error();
  return std::unexpected(failedWith(passing(
      "initSession failed: " + notGlpiReply("GET", glpiApi::initSessionPath, *reply, why).text)));
}

glpiResult<http::incoming> glpiSession::exchange(glpiOperation operation, std::string_view method,
                                                 std::string_view path, const json::value* body) {
  auto token = ensureSession();
  if (!token) return std::unexpected(token.error());
  std::optional<std::string> encoded;
  if (body) encoded = json::encode(*body);

  auto reply = send(*token, operation, method, path, encoded);
  if (!reply || reply->status != 401) return reply;
  // GLPI forgets idle sessions long before our 50 minutes are up: open a new session and try
  // once more. GLPI refused the request unread, so a write is not made twice.
  dropSession(*token);
  token = ensureSession();
  if (!token) return std::unexpected(token.error());
  return send(*token, operation, method, path, encoded);
}

glpiResult<http::incoming> glpiSession::send(const std::string& token, glpiOperation operation,
                                             std::string_view method, std::string_view path,
                                             const std::optional<std::string>& body) {
  http::outgoing request;
  request.method = std::string(method);
  request.url = baseURL_ + std::string(path);
  request.headers = {{"App-Token", appToken_}, {"Session-Token", token}};
  if (body) request.headers.emplace_back("Content-Type", "application/json");
  request.body = body;
  request.freshConnection = method != "GET";
  auto reply = timed(operation, request);
  if (!reply) return std::unexpected(failedWith(unanswered(reply.error())));
  if (reply->status >= 400 || !looksLikeJson(reply->body)) {
    failedWith(reply->status >= 300 ? statusError(method, path, *reply)
                                    : notGlpiReply(method, path, *reply, "not JSON"));
  } else {
    succeeded();
  }
  return std::move(*reply);
}

std::expected<http::incoming, std::string> glpiSession::timed(glpiOperation operation,
                                                              const http::outgoing& request) {
  const auto started = clock::now();
  auto reply = http_.send(request);
  const std::chrono::duration<double> took = clock::now() - started;
  long status = reply ? reply->status : 0;
  // GLPI 10 answers 200 with an HTML page while its database is away: not a success.
  if (reply && status < 400 && !looksLikeJson(reply->body)) status = -1;
  told_.request(operation, status, took.count());
  return reply;
}

glpiError glpiSession::failedWith(glpiError error) {
  const heldLock lock(healthMu_);
  lastFailure_ = error.text;
  return error;
}

void glpiSession::succeeded() {
  const heldLock lock(healthMu_);
  lastFailure_.reset();
  lastGood_ = told_.now();
}

std::expected<void, std::string> glpiSession::ready() {
  {
    const heldLock lock(healthMu_);
    if (!lastFailure_ && told_.now() - lastGood_ < freshExchange) return {};
    if (told_.now() - lastProbe_ < probeInterval) {
      if (lastFailure_) return std::unexpected(*lastFailure_);
      return {};
    }
    lastProbe_ = told_.now();
  }
  // A session of the probe's own, so that a GLPI that hangs holds the probe and nobody else.
  auto token = newSession();
  if (!token) return std::unexpected(token.error().text);
  kill(*token);
  return {};
}

void glpiSession::endSession() {
  std::string token;
  {
    const heldLock lock(mu_);
    token = std::exchange(session_, {});
  }
  if (!token.empty()) kill(token);
}

void glpiSession::kill(const std::string& token) {
  http::outgoing request;
  request.method = "GET";
  request.url = baseURL_ + std::string(glpiApi::killSessionPath);
  request.headers = {{"App-Token", appToken_}, {"Session-Token", token}};
  http_.send(request);
}

void glpiSession::dropSession(const std::string& token) {
  const heldLock lock(mu_);
  if (session_ == token) session_.clear();
}

void glpiSession::abortFrom(clock::time_point when) {
  http_.abortFrom(when);
}

}  // namespace tarnwick
