#include "cmd/bridge/glpi.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "cmd/bridge/glpianswer.hpp"
#include "lib/formencode.hpp"
#include "lib/log.hpp"

namespace tarnwick {

namespace {

// The record decoded from the session reply.
struct sessionReply {
  std::string SessionToken;
};

// The record decoded from a search reply: per row, the ticket ID (search option 2) and the title
// (search option 1) when GLPI gave them.
struct searchReply {
  std::int64_t TotalCount = -1;  // stays negative when the reply is not a search result
  std::vector<std::optional<std::int64_t>> Data;
  std::vector<std::optional<std::string>> Titles;
};

// The record decoded from a creation reply, a ticket's or a follow-up's.
struct createReply {
  std::int64_t ID = 0;
  std::string Message;
};

// The record decoded from a ticket read.
struct ticketReply {
  std::int64_t ID = 0;
  std::int64_t Status = 0;
  std::int64_t IsDeleted = 0;
  std::string SolveDate;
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

// A reply below 300 that is not the one GLPI sends for the call. A page in its place is named by
// its title, which tells GLPI's pages apart (its database away, or not yet migrated after an
// upgrade).
glpiError notGlpiReply(std::string_view method, std::string_view path, const http::incoming& reply,
                       std::string_view why) {
  const auto title = pageTitle(reply.body);
  return passing(fmt::format("{} {}: HTTP {}: not GLPI's reply ({})", method, path, reply.status,
                             title ? fmt::format("page \"{}\"", *title) : std::string(why)));
}

// The search matches titles that contain ours ("[kuma] web" finds "[kuma] webshop" too), so a
// row counts only when its title is exactly ours. Rows whose title GLPI did not send are taken
// as they come.
// The rows of a page whose title is exactly the monitor's.
std::size_t titledRows(const searchReply& reply, std::string_view title) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < reply.Data.size(); ++i) {
    const std::optional<std::string>& rowTitle = reply.Titles[i];
    if (reply.Data[i] && rowTitle && isTitle(*rowTitle, title)) ++count;
  }
  return count;
}

std::int64_t pickTicket(const searchReply& reply, std::string_view title) {
  for (std::size_t i = 0; i < reply.Data.size(); ++i) {
    if (!reply.Data[i]) continue;
    const std::optional<std::string>& rowTitle = reply.Titles[i];
    if (!rowTitle || isTitle(*rowTitle, title)) return *reply.Data[i];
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

http::clientOptions glpiClientOptions(bool insecure) {
  http::clientOptions options;
  options.insecure = insecure;
  options.timeLimit = std::chrono::seconds(glpiApi::requestTimeLimitSeconds);
  return options;
}

namespace {

constexpr auto probeInterval = std::chrono::seconds(5);
// A good exchange this recent says GLPI can be used without asking it again.
constexpr auto freshExchange = std::chrono::seconds(30);

glpiOperation operationOf(std::string_view method, std::string_view path) {
  if (method == "PUT") return glpiOperation::solve;
  if (method == "POST") {
    return path.ends_with(glpiApi::itilFollowupPath) ? glpiOperation::followup
                                                     : glpiOperation::create;
  }
  if (path.starts_with(glpiApi::searchTicketPath)) return glpiOperation::search;
  return glpiOperation::read;
}

}  // namespace

glpiResult<std::string> glpiClient::ensureSession() {
  const std::lock_guard lock(mu);
  if (!session.empty() && now() < expires) return session;
  return openSession();
}

glpiResult<std::string> glpiClient::openSession() {
  auto token = newSession();
  if (!token) return token;
  session = *token;
  expires = now() + std::chrono::seconds(glpiApi::sessionLifetimeSeconds);
  return token;
}

// Every failure to open a session is passing: a token or a setting that GLPI refuses is the
// operator's to mend, and the work waits for that rather than being dropped.
glpiResult<std::string> glpiClient::newSession() {
  http::outgoing request;
  request.method = "GET";
  request.url = baseURL + std::string(glpiApi::initSessionPath);
  request.headers = {{"App-Token", appToken}, {"Authorization", "user_token " + userToken}};
  auto reply = timed(glpiOperation::session, request);
  if (!reply) return std::unexpected(failedWith(passing(reply.error())));

  // GLPI's status code is not trusted either way: only a session token in the body counts.
  sessionReply decoded;
  const json::member fields[] = {{"session_token", &decoded.SessionToken}};
  const auto read = json::read(reply->body, fields);
  if (read && !decoded.SessionToken.empty()) {
    succeeded();
    sessionOpened();
    return std::move(decoded.SessionToken);
  }
  if (reply->status >= 300) {
    return std::unexpected(failedWith(passing("initSession failed: " + statusText(*reply))));
  }
  const std::string why = read ? "no session_token" : read.error();
  return std::unexpected(failedWith(passing(
      "initSession failed: " + notGlpiReply("GET", glpiApi::initSessionPath, *reply, why).text)));
}

std::expected<http::incoming, std::string> glpiClient::timed(glpiOperation operation,
                                                             const http::outgoing& request) {
  const auto started = clock::now();
  auto reply = httpClient.send(request);
  const std::chrono::duration<double> took = clock::now() - started;
  long status = reply ? reply->status : 0;
  // GLPI 10 answers 200 with an HTML page while its database is away: not a success.
  if (reply && status < 400 && !looksLikeJson(reply->body)) status = -1;
  observe(operation, status, took.count());
  return reply;
}

glpiError glpiClient::failedWith(glpiError error) {
  const std::lock_guard lock(healthMu);
  lastFailure = error.text;
  return error;
}

void glpiClient::succeeded() {
  const std::lock_guard lock(healthMu);
  lastFailure.reset();
  lastGood = now();
}

std::expected<void, std::string> glpiClient::ready() {
  {
    const std::lock_guard lock(healthMu);
    if (!lastFailure && now() - lastGood < freshExchange) return {};
    if (now() - lastProbe < probeInterval) {
      if (lastFailure) return std::unexpected(*lastFailure);
      return {};
    }
    lastProbe = now();
  }
  // A session of the probe's own, so that a GLPI that hangs holds the probe and nobody else.
  auto token = newSession();
  if (!token) return std::unexpected(token.error().text);
  http::outgoing request;
  request.method = "GET";
  request.url = baseURL + std::string(glpiApi::killSessionPath);
  request.headers = {{"App-Token", appToken}, {"Session-Token", *token}};
  httpClient.send(request);
  return {};
}

void glpiClient::endSession() {
  std::string token;
  {
    const std::lock_guard lock(mu);
    token = std::exchange(session, {});
  }
  if (token.empty()) return;
  http::outgoing request;
  request.method = "GET";
  request.url = baseURL + std::string(glpiApi::killSessionPath);
  request.headers = {{"App-Token", appToken}, {"Session-Token", token}};
  httpClient.send(request);
}

void glpiClient::dropSession(const std::string& token) {
  const std::lock_guard lock(mu);
  if (session == token) session.clear();
}

glpiResult<http::incoming> glpiClient::send(std::string_view method, std::string_view path,
                                            const std::string& token,
                                            const std::optional<std::string>& body) {
  http::outgoing request;
  request.method = std::string(method);
  request.url = baseURL + std::string(path);
  request.headers = {{"App-Token", appToken}, {"Session-Token", token}};
  if (body) request.headers.emplace_back("Content-Type", "application/json");
  request.body = body;
  request.freshConnection = method != "GET";
  auto reply = timed(operationOf(method, path), request);
  if (!reply) return std::unexpected(failedWith(unanswered(reply.error())));
  if (reply->status >= 400 || !looksLikeJson(reply->body)) {
    failedWith(reply->status >= 300 ? statusError(method, path, *reply)
                                    : notGlpiReply(method, path, *reply, "not JSON"));
  } else {
    succeeded();
  }
  return std::move(*reply);
}

glpiResult<http::incoming> glpiClient::exchange(std::string_view method, std::string_view path,
                                                const json::value* body) {
  auto token = ensureSession();
  if (!token) return std::unexpected(token.error());
  std::optional<std::string> encoded;
  if (body) encoded = json::encode(*body);

  auto reply = send(method, path, *token, encoded);
  if (!reply || reply->status != 401) return reply;
  // GLPI forgets idle sessions long before our 50 minutes are up: open a new session and try
  // once more. GLPI refused the request unread, so a write is not made twice.
  dropSession(*token);
  token = ensureSession();
  if (!token) return std::unexpected(token.error());
  return send(method, path, *token, encoded);
}

glpiResult<http::incoming> glpiClient::succeed(std::string_view method, std::string_view path,
                                               const json::value* body) {
  auto reply = exchange(method, path, body);
  if (reply && reply->status >= 300) {
    return std::unexpected(statusError(method, path, *reply));
  }
  return reply;
}

glpiResult<void> glpiClient::doRequest(std::string_view method, std::string_view path,
                                       const json::value* body, std::optional<json::members> out) {
  auto reply = succeed(method, path, body);
  if (!reply) return std::unexpected(reply.error());
  if (!out) return {};
  if (auto read = json::read(reply->body, *out); !read) {
    return std::unexpected(notGlpiReply(method, path, *reply, read.error()));
  }
  return {};
}

glpiResult<std::int64_t> glpiClient::openTicketFor(std::string_view monitor) {
  return openTicketFor(monitor, ticketTitle(monitor));
}

glpiResult<std::int64_t> glpiClient::openTicketFor(std::string_view monitor,
                                                   std::string_view title) {
  for (const std::string& value : titleSearchValues(title)) {
    auto found = searchTitle(monitor, title, value);
    if (!found || *found != 0) return found;
  }
  return 0;
}

glpiResult<std::int64_t> glpiClient::searchTitle(std::string_view monitor, std::string_view title,
                                                 std::string_view value) {
  const std::string query = form::encode({
      {"is_deleted", "0"},
      {"criteria[0][field]", std::string(glpiApi::searchOptionTitle)},
      {"criteria[0][searchtype]", "contains"},
      {"criteria[0][value]", std::string(value)},
      {"criteria[1][link]", "AND"},
      {"criteria[1][field]", std::string(glpiApi::searchOptionStatus)},
      {"criteria[1][searchtype]", "equals"},
      {"criteria[1][value]", std::string(glpiApi::statusNotOld)},
  });
  // The search finds every title that contains the value, a page at a time: look further while
  // GLPI has more rows and none of those seen is ours.
  std::int64_t seen = 0;
  for (;;) {
    std::string path = std::string(glpiApi::searchTicketPath) + query;
    if (seen > 0) {
      const std::int64_t last = std::min(seen + glpiApi::laterPageRows, glpiApi::searchRowLimit);
      path += fmt::format("&range={}-{}", seen, last - 1);
    }
    searchReply reply;
    const json::member fields[] = {
        {"totalcount", &reply.TotalCount},
        {"data", json::column{glpiApi::searchOptionID, &reply.Data, glpiApi::searchOptionTitle,
                              &reply.Titles}}};
    auto found = succeed("GET", path);
    if (!found) return std::unexpected(found.error());
    if (auto read = json::read(found->body, fields); !read) {
      return std::unexpected(notGlpiReply("GET", path, *found, read.error()));
    }
    if (reply.TotalCount < 0) {
      return std::unexpected(notGlpiReply("GET", path, *found, "no totalcount"));
    }
    if (const std::int64_t id = pickTicket(reply, title); id != 0) {
      if (const std::size_t titled = titledRows(reply, title); titled > 1) {
        log::linef("GLPI holds {} open tickets for {}; tarnwick takes ticket {}: the others are "
                   "a person's, or a write GLPI made after tarnwick had stopped waiting for it",
                   titled, log::value(monitor), id);
        severalOpen();
      }
      return id;
    }
    seen += static_cast<std::int64_t>(reply.Data.size());
    if (reply.Data.empty() || seen >= reply.TotalCount) return 0;
    if (seen >= glpiApi::searchRowLimit) {
      log::linef("ticket search for {}: no exact title in the first {} of {} rows",
                 log::value(monitor), seen, reply.TotalCount);
      return 0;
    }
  }
}

namespace {

// A creation reply, which must name a positive ID.
glpiResult<createReply> created(std::string_view method, std::string_view path,
                                const http::incoming& reply) {
  createReply decoded;
  const json::member fields[] = {{"id", &decoded.ID}, {"message", &decoded.Message}};
  if (auto read = json::read(reply.body, fields); !read) {
    return std::unexpected(notGlpiReply(method, path, reply, read.error()));
  }
  if (decoded.ID <= 0) return std::unexpected(notGlpiReply(method, path, reply, "no id"));
  return decoded;
}

// GLPI's words on a write it made may tell of trouble its status hides ("MySQL server has gone
// away"), so they are logged; all but the notice a new ticket always gets, in the API user's
// language, which names the ticket ("Item successfully added: TITLE (N)").
void tellMessage(std::string_view method, std::string_view path, const createReply& reply,
                 std::string_view title = {}) {
  if (reply.Message.empty()) return;
  const bool notice = !title.empty() && (reply.Message.contains(fmt::format("({})", reply.ID)) ||
                                         htmlDecoded(reply.Message).contains(title));
  if (notice) return;
  log::linef("GLPI said of {} {}: {}", method, path, log::value(reply.Message));
}

}  // namespace

glpiResult<std::int64_t> glpiClient::createTicket(std::string_view name, std::string_view content,
                                                  const ticketRouting& routing) {
  json::object input{{"content", std::string(content)},
                     {"name", std::string(name)},
                     {"type", glpiApi::ticketTypeIncident}};
  for (const auto& [member, id] : routing.members) input.emplace_back(member, id);
  const json::value body = json::object{{"input", std::move(input)}};
  auto answer = succeed("POST", glpiApi::ticketPath, &body);
  if (!answer) return std::unexpected(answer.error());
  auto made = created("POST", glpiApi::ticketPath, *answer);
  if (!made) return std::unexpected(made.error());
  tellMessage("POST", glpiApi::ticketPath, *made, name);
  return made->ID;
}

namespace {

// Whether the answer to the item-level form of a follow-up proves that no follow-up was added,
// so that the plain form may go out without the risk of a second note. GLPI answers a request it
// refuses (a path it does not route, an add it turns down, a session it does not know) with a
// 4xx and its error list, and never so after adding the follow-up; a 404 or 405 says that
// nothing serves the path or the method there. Anything else may have come after GLPI added it:
// no answer or a late one, a 5xx, an error page, a 4xx in some other server's words.
bool firstFormRefused(const http::incoming& reply) {
  if (reply.status == 404 || reply.status == 405) return true;
  return reply.status >= 400 && reply.status < 500 && isGlpiErrorList(reply.body);
}

}  // namespace

glpiResult<void> glpiClient::followup(std::int64_t ticket, std::string_view content,
                                      followupKind kind) {
  // GLPI takes the ticket from the input, never from the path, and refuses a follow-up whose
  // input does not name it; the item-level path is tried first, the plain one only when GLPI
  // refused that.
  json::object input{
      {"content", std::string(content)}, {"items_id", ticket}, {"itemtype", "Ticket"}};
  if (kind == followupKind::reopening) input.emplace_back("add_reopen", 1);
  const json::value body = json::object{{"input", std::move(input)}};
  const std::string onTicket =
      fmt::format("{}/{}{}", glpiApi::ticketPath, ticket, glpiApi::itilFollowupPath);
  auto added = exchange("POST", onTicket, &body);
  if (!added) return std::unexpected(added.error());
  std::string_view path = onTicket;
  if (added->status >= 300) {
    if (!firstFormRefused(*added)) {
      // A 4xx in another server's words proves nothing either way: try again later.
      glpiError unsure = statusError("POST", onTicket, *added);
      unsure.kind = failureKind::passing;
      return std::unexpected(std::move(unsure));
    }
    path = glpiApi::itilFollowupPath;
    added = succeed("POST", path, &body);
    if (!added) return std::unexpected(added.error());
  }
  auto made = created("POST", path, *added);
  if (!made) return std::unexpected(made.error());
  tellMessage("POST", path, *made);
  return {};
}

glpiResult<std::vector<std::string>> glpiClient::followupTexts(std::int64_t ticket) {
  // GLPI lists 20 at a time unless asked for more.
  const std::string path = fmt::format("{}/{}{}?range=0-{}", glpiApi::ticketPath, ticket,
                                       glpiApi::itilFollowupPath, glpiApi::searchRowLimit - 1);
  auto reply = succeed("GET", path);
  if (!reply) return std::unexpected(reply.error());
  // The list is read as the one member of an object, as the reader wants a document to be.
  std::vector<std::optional<std::int64_t>> ids;
  std::vector<std::optional<std::string>> contents;
  const json::member fields[] = {{"list", json::column{"id", &ids, "content", &contents}}};
  const std::string wrapped = "{\"list\":" + reply->body + "}";
  if (auto read = json::read(wrapped, fields); !read) {
    return std::unexpected(notGlpiReply("GET", path, *reply, read.error()));
  }
  std::vector<std::string> texts;
  for (const auto& content : contents) {
    if (content) texts.push_back(htmlDecoded(*content));
  }
  return texts;
}

bool ticketState::isOpen() const {
  return exists && !deleted && status != glpiApi::ticketStatusSolved &&
         status != glpiApi::ticketStatusClosed;
}

std::string_view ticketState::endState() const {
  if (!exists) return "gone";
  if (deleted) return "deleted";
  return status == glpiApi::ticketStatusClosed ? "closed" : "solved";
}

glpiResult<ticketState> glpiClient::readTicket(std::int64_t ticket) {
  const std::string path = fmt::format("{}/{}", glpiApi::ticketPath, ticket);
  auto reply = exchange("GET", path, nullptr);
  if (!reply) return std::unexpected(reply.error());
  // Purged from GLPI, or never there.
  if (reply->status == 404) return ticketState{};
  if (reply->status >= 300) return std::unexpected(statusError("GET", path, *reply));
  ticketReply decoded;
  const json::member fields[] = {{"id", &decoded.ID},
                                 {"status", &decoded.Status},
                                 {"is_deleted", &decoded.IsDeleted},
                                 {"solvedate", &decoded.SolveDate}};
  if (auto read = json::read(reply->body, fields); !read) {
    return std::unexpected(notGlpiReply("GET", path, *reply, read.error()));
  }
  if (decoded.ID != ticket || decoded.Status <= 0) {
    return std::unexpected(notGlpiReply("GET", path, *reply, "no ticket status"));
  }
  return ticketState{.exists = true,
                     .status = decoded.Status,
                     .deleted = decoded.IsDeleted != 0,
                     .solvedAt = std::move(decoded.SolveDate)};
}

glpiResult<std::optional<std::string>> glpiClient::readItem(std::string_view itemtype,
                                                            std::int64_t id) {
  const std::string path = fmt::format("/{}/{}", itemtype, id);
  auto reply = exchange("GET", path, nullptr);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status == 404) return std::nullopt;
  if (reply->status >= 300) return std::unexpected(statusError("GET", path, *reply));
  if (!looksLikeJson(reply->body)) {
    return std::unexpected(notGlpiReply("GET", path, *reply, "not JSON"));
  }
  return std::move(reply->body);
}

glpiResult<std::string> glpiClient::solveTicket(std::int64_t ticket) {
  const json::value body =
      json::object{{"input", json::object{{"status", glpiApi::ticketStatusSolved}}}};
  const std::string path = fmt::format("{}/{}", glpiApi::ticketPath, ticket);
  auto reply = succeed("PUT", path, &body);
  if (!reply) return std::unexpected(reply.error());
  // GLPI answers an update with a list holding one object keyed by the ticket's ID; a refused
  // update comes back as 400.
  std::vector<std::optional<std::int64_t>> results;
  std::vector<std::optional<std::string>> messages;
  const std::string key = std::to_string(ticket);
  const json::member fields[] = {{"results", json::column{key, &results, "message", &messages}}};
  const std::string wrapped = "{\"results\":" + reply->body + "}";
  if (auto read = json::read(wrapped, fields); !read) {
    return std::unexpected(notGlpiReply("PUT", path, *reply, read.error()));
  }
  if (results.size() != 1 || !results.front()) {
    return std::unexpected(notGlpiReply("PUT", path, *reply, "no result for the ticket"));
  }
  return messages.front().value_or("");
}

}  // namespace tarnwick
