#include "cmd/bridge/glpi.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "lib/formencode.hpp"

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

// The record decoded from a search reply: per row, the ticket ID (search option 2) and the title
// (search option 1) when GLPI gave them.
struct searchReply {
  std::vector<std::optional<std::int64_t>> Data;
  std::vector<std::optional<std::string>> Titles;
};

// The record decoded from a creation reply.
struct createReply {
  std::int64_t ID = 0;
};

// GLPI 10 stores text HTML-encoded ("&" as "&#38;") and its search gives it back so.
std::string htmlDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '&') {
      const std::size_t end = text.find(';', at);
      if (end != std::string_view::npos && end - at <= 8) {
        const std::string_view entity = text.substr(at + 1, end - at - 1);
        const std::optional<char> c = entity == "#38" || entity == "amp"    ? '&'
                                      : entity == "#60" || entity == "lt"   ? '<'
                                      : entity == "#62" || entity == "gt"   ? '>'
                                      : entity == "#34" || entity == "quot" ? '"'
                                      : entity == "#39" || entity == "apos" ? '\''
                                                                            : std::optional<char>();
        if (c) {
          out.push_back(*c);
          at = end;
          continue;
        }
      }
    }
    out.push_back(text[at]);
  }
  return out;
}

// The search matches titles that contain ours ("[kuma] web" finds "[kuma] webshop" too), so a
// row counts only when its title is exactly ours. Rows whose title GLPI did not send are taken
// as they come.
std::int64_t pickTicket(const searchReply& reply, std::string_view title) {
  for (std::size_t i = 0; i < reply.Data.size(); ++i) {
    if (!reply.Data[i]) continue;
    const std::optional<std::string>& rowTitle = reply.Titles[i];
    if (!rowTitle || *rowTitle == title || htmlDecoded(*rowTitle) == title) return *reply.Data[i];
  }
  return 0;
}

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

std::string ticketTitle(std::string_view monitor) {
  return std::string(glpiApi::ticketTitlePrefix) + std::string(monitor);
}

std::expected<std::int64_t, std::string> glpiClient::openTicketFor(std::string_view monitor) {
  const std::string title = ticketTitle(monitor);
  const std::string query = form::encode({
      {"is_deleted", "0"},
      {"criteria[0][field]", std::string(glpiApi::searchOptionTitle)},
      {"criteria[0][searchtype]", "contains"},
      {"criteria[0][value]", title},
      {"criteria[1][link]", "AND"},
      {"criteria[1][field]", std::string(glpiApi::searchOptionStatus)},
      {"criteria[1][searchtype]", "equals"},
      {"criteria[1][value]", std::string(glpiApi::statusNotOld)},
  });
  searchReply reply;
  const json::member fields[] = {{"data", json::column{glpiApi::searchOptionID, &reply.Data,
                                                       glpiApi::searchOptionTitle, &reply.Titles}}};
  auto found = doRequest("GET", std::string(glpiApi::searchTicketPath) + query, nullptr, fields);
  if (!found) return std::unexpected(found.error());
  return pickTicket(reply, title);
}

std::expected<std::int64_t, std::string> glpiClient::createTicket(std::string_view name,
                                                                  std::string_view content) {
  const json::value body =
      json::object{{"input", json::object{{"content", std::string(content)},
                                          {"name", std::string(name)},
                                          {"type", glpiApi::ticketTypeIncident}}}};
  createReply reply;
  const json::member fields[] = {{"id", &reply.ID}};
  auto created = doRequest("POST", glpiApi::ticketPath, &body, fields);
  if (!created) return std::unexpected(created.error());
  return reply.ID;
}

std::expected<void, std::string> glpiClient::followup(std::int64_t ticket,
                                                      std::string_view content) {
  // GLPI takes the ticket from the input, never from the path, and refuses a follow-up whose
  // input does not name it; the item-level path is tried first, the plain one second.
  const json::value body = json::object{{"input", json::object{{"content", std::string(content)},
                                                               {"items_id", ticket},
                                                               {"itemtype", "Ticket"}}}};
  const std::string onTicket =
      fmt::format("{}/{}{}", glpiApi::ticketPath, ticket, glpiApi::itilFollowupPath);
  if (doRequest("POST", onTicket, &body)) return {};
  return doRequest("POST", glpiApi::itilFollowupPath, &body);
}

}  // namespace tarnwick
