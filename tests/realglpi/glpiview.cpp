/*
 * Talks to GLPI's REST API over one session and turns its JSON into plain values. Opening trades
 * the user token for a session token, which later requests carry beside the app token, and
 * destruction hands it back. Reads and changes alike go through one call function, which builds
 * the request, rejects bad statuses and parses the reply; the public methods add a path and a body
 * and pick fields from the result. Failures travel back as text in std::expected. Text read from
 * tickets and follow-ups is HTML-decoded on the way out, while text sent goes as given.
 */
#include "tests/realglpi/glpiview.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "lib/formencode.hpp"

namespace tarnwick::realglpi {

namespace json = boost::json;

namespace {

// More tickets than one history ever makes; a reply cut short (206) is an error.
constexpr std::string_view ticketRange = "0-499";
constexpr auto callLimit = std::chrono::seconds(30);

// A value that isn't a string, null included, reads as empty text, so a ticket whose close date is
// null gets an empty one.
std::string textOf(const json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : std::string();
}

// Keeps error texts readable when a reply is a whole HTML page: past 300 bytes the rest is
// replaced by dots.
std::string shortened(std::string_view text) {
  constexpr std::size_t shown = 300;
  return text.size() <= shown ? std::string(text) : std::string(text.substr(0, shown)) + "...";
}

}  // namespace

std::string environmentValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string tarnwickBinary() {
  const std::string chosen = environmentValue("TARNWICK_BIN");
  return chosen.empty() ? std::string(TARNWICK_BINARY) : chosen;
}

std::int64_t numberOf(const json::value& v) {
  if (v.is_int64()) return v.as_int64();
  if (v.is_uint64()) return static_cast<std::int64_t>(v.as_uint64());
  // Text that doesn't start with a number gives 0, the same as a missing value, and createItem
  // relies on that to refuse a reply without a usable id.
  if (v.is_string()) return std::atoll(v.as_string().c_str());
  return 0;
}

std::optional<glpiSettings> glpiSettings::fromEnvironment() {
  glpiSettings s{environmentValue("GLPI_URL"), environmentValue("GLPI_APP_TOKEN"),
                 environmentValue("GLPI_USER_TOKEN")};
  if (s.url.empty() || s.appToken.empty() || s.userToken.empty()) return std::nullopt;
  return s;
}

// Decodes in a single pass from left to right, so what one entity yields is never read again as
// the start of another: "&amp;lt;" becomes "&lt;", not "<".
std::string htmlDecoded(std::string_view text) {
  constexpr std::pair<std::string_view, char> entities[] = {
      {"&#38;", '&'}, {"&#60;", '<'}, {"&#62;", '>'}, {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}};
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    bool replaced = false;
    for (const auto& [entity, c] : entities) {
      if (text.substr(at).starts_with(entity)) {
        out.push_back(c);
        // Moving past the whole entity is what keeps the decoded character out of later matches.
        at += entity.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(text[at++]);
  }
  return out;
}

glpiView::glpiView(glpiSettings settings)
    : settings_(std::move(settings)),
      client_(http::clientOptions{.insecure = false, .timeLimit = callLimit, .caFile = {}}) {}

std::expected<std::unique_ptr<glpiView>, std::string> glpiView::open(glpiSettings settings) {
  // The constructor is private, so std::make_unique could not reach it.
  std::unique_ptr<glpiView> view(new glpiView(std::move(settings)));
  http::outgoing request{.method = "GET",
                         .url = view->settings_.url + "/initSession",
                         .headers = {{"App-Token", view->settings_.appToken},
                                     {"Authorization", "user_token " + view->settings_.userToken}},
                         .body = std::nullopt};
  auto reply = view->client_.send(request);
  if (!reply) return std::unexpected(reply.error());
  boost::system::error_code ec;
  const json::value parsed = json::parse(reply->body, ec);
  // Success is judged by the token, not by the status. A reply that isn't JSON, isn't an object or
  // has no token text leaves session_ empty, and the one check below reports them all.
  if (!ec && parsed.is_object()) {
    if (const auto* token = parsed.as_object().if_contains("session_token")) {
      view->session_ = textOf(*token);
    }
  }
  if (view->session_.empty()) {
    return std::unexpected(
        fmt::format("initSession: HTTP {}: {}", reply->status, shortened(reply->body)));
  }
  return view;
}

// The body runs before the members are destroyed, so settings_ and client_ are still usable here.
// An empty session_ means open failed and there is nothing to close. The result is dropped because
// a destructor has no way to return it.
glpiView::~glpiView() {
  if (!session_.empty()) (void)call("GET", "/killSession");
}

// Sends one request and sorts the outcome in order: transport failure, bad status, empty body,
// then parsing. The path is appended to the configured URL as it stands, so it must start with "/"
// and have its query already encoded.
std::expected<json::value, std::string> glpiView::call(std::string_view method,
                                                       std::string_view path,
                                                       const json::value* body) {
  http::outgoing request{
      .method = std::string(method),
      .url = settings_.url + std::string(path),
      .headers = {{"App-Token", settings_.appToken}, {"Session-Token", session_}},
      .body = std::nullopt};
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = json::serialize(*body);
  }
  auto reply = client_.send(request);
  if (!reply) return std::unexpected(reply.error());
  const std::string what = fmt::format("{} {}", method, path);
  // 206 means the list was cut to the asked range; taking it as success would let a caller count
  // tickets from a partial list.
  if (reply->status >= 300 || reply->status == 206) {
    return std::unexpected(
        fmt::format("{}: HTTP {}: {}", what, reply->status, shortened(reply->body)));
  }
  // An empty body is a success with a null value. Callers that need a list or an id check the type
  // themselves and report the null as an error.
  if (reply->body.empty()) return json::value();
  boost::system::error_code ec;
  json::value parsed = json::parse(reply->body, ec);
  // GLPI 10 answers HTTP 200 with an HTML page when its database is away.
  if (ec) return std::unexpected(fmt::format("{}: not JSON: {}", what, shortened(reply->body)));
  return parsed;
}

std::expected<std::vector<glpiTicket>, std::string> glpiView::ticketsContaining(
    std::string_view text) {
  // Encoding is needed for the brackets in the parameter name as well as for the text.
  const std::string query =
      form::encode({{"searchText[name]", std::string(text)}, {"range", std::string(ticketRange)}});
  auto listed = call("GET", "/Ticket?" + query);
  if (!listed) return std::unexpected(listed.error());
  if (!listed->is_array()) return std::unexpected("GET /Ticket: not a list");
  std::vector<glpiTicket> out;
  for (const json::value& row : listed->as_array()) {
    if (!row.is_object()) continue;
    const json::object& t = row.as_object();
    // An absent field reads as null, which the converters turn into 0 or empty text, so one odd
    // row doesn't fail the whole read.
    const auto field = [&](std::string_view name) {
      const json::value* v = t.if_contains(name);
      return v ? *v : json::value();
    };
    out.push_back({.id = numberOf(field("id")),
                   .title = htmlDecoded(textOf(field("name"))),
                   .status = numberOf(field("status")),
                   .closeDate = textOf(field("closedate"))});
  }
  return out;
}

std::expected<std::vector<std::string>, std::string> glpiView::followupsOf(std::int64_t ticket) {
  auto listed = call("GET", fmt::format("/Ticket/{}/ITILFollowup", ticket));
  if (!listed) return std::unexpected(listed.error());
  if (!listed->is_array()) return std::unexpected("GET ITILFollowup: not a list");
  // Ids are kept as numbers beside the texts so that 9 sorts before 10, even when GLPI sends them
  // as strings.
  std::vector<std::pair<std::int64_t, std::string>> byId;
  for (const json::value& row : listed->as_array()) {
    if (!row.is_object()) continue;
    const json::object& f = row.as_object();
    const json::value* id = f.if_contains("id");
    const json::value* content = f.if_contains("content");
    byId.emplace_back(id ? numberOf(*id) : 0, htmlDecoded(content ? textOf(*content) : ""));
  }
  // Pairs compare by id first, and by text only when ids are equal, as when several rows lack one.
  std::ranges::sort(byId);
  std::vector<std::string> out;
  for (auto& [id, content] : byId) out.push_back(std::move(content));
  return out;
}

std::expected<void, std::string> glpiView::setStatus(std::int64_t ticket, std::int64_t status) {
  return update(ticket, {{"status", status}});
}

std::expected<void, std::string> glpiView::setTitle(std::int64_t ticket, std::string_view title) {
  return update(ticket, {{"name", title}});
}

std::expected<void, std::string> glpiView::update(std::int64_t ticket, const json::object& input) {
  // The fields are wrapped as {"input": {...}}, the shape GLPI expects for updates; createItem
  // does the same. The body must outlive the call, which takes it by pointer.
  const json::value body = json::object{{"input", input}};
  auto done = call("PUT", fmt::format("/Ticket/{}", ticket), &body);
  if (!done) return std::unexpected(done.error());
  return {};
}

std::expected<std::int64_t, std::string> glpiView::createTicket(std::string_view title,
                                                                std::string_view content) {
  return createItem("Ticket", json::object{{"name", title}, {"content", content}, {"type", 1}});
}

std::expected<std::int64_t, std::string> glpiView::createItem(std::string_view itemtype,
                                                              const json::object& input) {
  const json::value body = json::object{{"input", input}};
  const std::string path = "/" + std::string(itemtype);
  auto created = call("POST", path, &body);
  if (!created) return std::unexpected(created.error());
  // A reply that isn't an object gives a null pointer here, so it ends in the same error as an
  // object without an id.
  const json::value* id = created->is_object() ? created->as_object().if_contains("id") : nullptr;
  if (!id || numberOf(*id) == 0) return std::unexpected("POST " + path + ": no id in the reply");
  return numberOf(*id);
}

std::expected<json::value, std::string> glpiView::read(std::string_view path) {
  return call("GET", path);
}

}  // namespace tarnwick::realglpi
