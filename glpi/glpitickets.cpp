#include "glpi/glpitickets.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "desk/tickettitle.hpp"
#include "glpi/glpianswer.hpp"
#include "lib/formencode.hpp"
#include "lib/jsonread.hpp"
#include "lib/log.hpp"

namespace tarnwick {

namespace {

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

// The rows of a page whose title is exactly the monitor's.
std::size_t titledRows(const searchReply& reply, std::string_view title) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < reply.Data.size(); ++i) {
    const std::optional<std::string>& rowTitle = reply.Titles[i];
    if (reply.Data[i] && rowTitle && isTitle(*rowTitle, title)) ++count;
  }
  return count;
}

// The search matches titles that contain ours ("[kuma] web" finds "[kuma] webshop" too), so a
// row counts only when its title is exactly ours. Rows whose title GLPI did not send are taken
// as they come.
std::int64_t pickTicket(const searchReply& reply, std::string_view title) {
  for (std::size_t i = 0; i < reply.Data.size(); ++i) {
    if (!reply.Data[i]) continue;
    const std::optional<std::string>& rowTitle = reply.Titles[i];
    if (!rowTitle || isTitle(*rowTitle, title)) return *reply.Data[i];
  }
  return 0;
}

}  // namespace

glpiTickets::glpiTickets(glpiSession& session, std::function<void()> severalOpen)
    : session_(session), severalOpen_(std::move(severalOpen)) {}

glpiResult<http::incoming> glpiTickets::succeed(glpiOperation operation, std::string_view method,
                                                std::string_view path, const json::value* body) {
  auto reply = session_.exchange(operation, method, path, body);
  if (reply && reply->status >= 300) {
    return std::unexpected(statusError(method, path, *reply));
  }
  return reply;
}

glpiResult<std::int64_t> glpiTickets::openTicketFor(std::string_view monitor) {
  return openTicketFor(monitor, ticketTitle(monitor));
}

glpiResult<std::int64_t> glpiTickets::openTicketFor(std::string_view monitor,
                                                    std::string_view title) {
  for (const std::string& value : titleSearchValues(title)) {
    auto found = searchTitle(monitor, title, value);
    if (!found || *found != 0) return found;
  }
  return 0;
}

glpiResult<std::int64_t> glpiTickets::searchTitle(std::string_view monitor, std::string_view title,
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
    auto found = succeed(glpiOperation::search, "GET", path);
    if (!found) return std::unexpected(found.error());
    if (auto read = json::read(found->body, fields); !read) {
      return std::unexpected(notGlpiReply("GET", path, *found, read.error()));
    }
    if (reply.TotalCount < 0) {
      return std::unexpected(notGlpiReply("GET", path, *found, "no totalcount"));
    }
    if (const std::int64_t id = pickTicket(reply, title); id != 0) {
      if (const std::size_t titled = titledRows(reply, title); titled > 1) {
        log::linef(
            "GLPI holds {} open tickets for {}; tarnwick takes ticket {}: the others are "
            "a person's, or a write GLPI made after tarnwick had stopped waiting for it",
            titled, log::value(monitor), id);
        severalOpen_();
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

glpiResult<std::int64_t> glpiTickets::createTicket(std::string_view name, std::string_view content,
                                                   const ticketRouting& routing) {
  json::object input{{"content", std::string(content)},
                     {"name", std::string(name)},
                     {"type", glpiApi::ticketTypeIncident}};
  for (const auto& [member, id] : routing.members) input.emplace_back(member, id);
  const json::value body = json::object{{"input", std::move(input)}};
  auto answer = succeed(glpiOperation::create, "POST", glpiApi::ticketPath, &body);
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

glpiResult<void> glpiTickets::followup(std::int64_t ticket, std::string_view content,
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
  auto added = session_.exchange(glpiOperation::followup, "POST", onTicket, &body);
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
    added = succeed(glpiOperation::followup, "POST", path, &body);
    if (!added) return std::unexpected(added.error());
  }
  auto made = created("POST", path, *added);
  if (!made) return std::unexpected(made.error());
  tellMessage("POST", path, *made);
  return {};
}

glpiResult<std::vector<std::string>> glpiTickets::followupTexts(std::int64_t ticket) {
  // GLPI lists 20 at a time unless asked for more.
  const std::string path = fmt::format("{}/{}{}?range=0-{}", glpiApi::ticketPath, ticket,
                                       glpiApi::itilFollowupPath, glpiApi::searchRowLimit - 1);
  auto reply = succeed(glpiOperation::read, "GET", path);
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

glpiResult<ticketState> glpiTickets::readTicket(std::int64_t ticket) {
  const std::string path = fmt::format("{}/{}", glpiApi::ticketPath, ticket);
  auto reply = session_.exchange(glpiOperation::read, "GET", path);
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

glpiResult<std::optional<std::string>> glpiTickets::readItem(std::string_view itemtype,
                                                             std::int64_t id) {
  const std::string path = fmt::format("/{}/{}", itemtype, id);
  auto reply = session_.exchange(glpiOperation::read, "GET", path);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status == 404) return std::nullopt;
  if (reply->status >= 300) return std::unexpected(statusError("GET", path, *reply));
  if (!looksLikeJson(reply->body)) {
    return std::unexpected(notGlpiReply("GET", path, *reply, "not JSON"));
  }
  return std::move(reply->body);
}

glpiResult<std::string> glpiTickets::solveTicket(std::int64_t ticket) {
  const json::value body =
      json::object{{"input", json::object{{"status", glpiApi::ticketStatusSolved}}}};
  const std::string path = fmt::format("{}/{}", glpiApi::ticketPath, ticket);
  auto reply = succeed(glpiOperation::solve, "PUT", path, &body);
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
