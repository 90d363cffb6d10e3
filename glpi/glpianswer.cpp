#include "glpi/glpianswer.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "desk/tickettitle.hpp"
#include "lib/log.hpp"
#include "lib/utf8.hpp"

namespace tarnwick {

namespace {

// GLPI's codes are a few words in capitals; its messages a sentence, or a few with an SQL error.
constexpr std::size_t codeCharacters = 64;
constexpr std::size_t messageCharacters = 200;
constexpr std::size_t pageTitleCharacters = 100;

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// One character of a text as an error text shows it, how many bytes of the text it takes and
// how many characters it shows.
struct shownCharacter {
  std::string shown;
  std::size_t bytes;
  std::size_t width = 1;
};

shownCharacter characterAt(std::string_view text, std::size_t at) {
  const auto byte = static_cast<unsigned char>(text[at]);
  if (byte < 0x20 || byte == 0x7F) return {fmt::format("\\x{:02x}", byte), 1, 4};
  const std::size_t length = utf8::wellFormedLength(text.substr(at));
  if (length == 0) return {std::string(utf8::replacement), 1};
  return {std::string(text.substr(at, length)), length};
}

// `text` as an error text may carry it: blanks collapsed and trimmed, control characters
// escaped, at most `limit` characters shown (an escape counts as the four it shows).
std::string shown(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t count = 0;
  bool blank = false;
  for (std::size_t at = 0; at < text.size();) {
    if (isBlank(text[at])) {
      blank = !out.empty();
      ++at;
      continue;
    }
    const shownCharacter next = characterAt(text, at);
    const std::size_t width = (blank ? 1 : 0) + next.width;
    if (count + width > limit) return out + std::string(log::cutMarker);
    if (blank) out.push_back(' ');
    out += next.shown;
    count += width;
    blank = false;
    at += next.bytes;
  }
  return out;
}

struct errorList {
  std::string code;
  std::string message;  // "" when GLPI sent null, nothing or no text
};

std::optional<errorList> errorListOf(std::string_view body) {
  boost::system::error_code ec;
  const boost::json::value reply = boost::json::parse(body, ec);
  const boost::json::array* list = ec ? nullptr : reply.if_array();
  if (list == nullptr || list->empty() || !list->front().is_string()) return std::nullopt;
  const boost::json::string& code = list->front().get_string();
  if (!code.starts_with("ERROR")) return std::nullopt;
  errorList out{.code = std::string(code), .message = {}};
  if (list->size() > 1 && (*list)[1].is_string()) out.message = (*list)[1].get_string();
  return out;
}

// GLPI ends many messages with "; view documentation in your browser at URL/#CODE", in the
// language it is set to: a pointer that repeats the code and would crowd out the message.
std::string_view withoutDocumentationPointer(std::string_view message, std::string_view code) {
  const std::string anchor = "/#" + std::string(code);
  const std::size_t pointer = message.rfind("; ");
  if (!message.ends_with(anchor) || pointer == message.npos) return message;
  return message.substr(0, pointer);
}

char lowered(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Where the tag `name` ("<title", "</title") starts in `body` at or after `from`, in any case.
std::size_t findTag(std::string_view body, std::string_view name, std::size_t from) {
  for (;;) {
    const std::string_view rest = body.substr(from);
    const auto found = std::ranges::search(rest, name, {}, lowered, lowered);
    if (found.empty()) return body.npos;
    const std::size_t at = from + static_cast<std::size_t>(found.begin() - rest.begin());
    const std::size_t after = at + name.size();
    // "<title>" or "<title lang=..>", not "<titlebar>".
    if (after == body.size() || body[after] == '>' || isBlank(body[after])) return at;
    from = after;
  }
}

}  // namespace

bool looksLikeJson(std::string_view body) {
  const std::size_t first = body.find_first_not_of(" \t\r\n");
  return first != body.npos && std::string_view("{[\"tfn-0123456789").contains(body[first]);
}

bool isGlpiErrorList(std::string_view body) {
  return errorListOf(body).has_value();
}

std::optional<std::string> glpiErrorCode(std::string_view body) {
  auto list = errorListOf(body);
  if (!list) return std::nullopt;
  return std::move(list->code);
}

bool glpiDatabaseTrouble(std::string_view body) {
  const auto list = errorListOf(body);
  if (!list) return false;
  const std::string& message = list->message;
  const auto saysAny = [&](std::initializer_list<std::string_view> words) {
    return std::ranges::any_of(words, [&](std::string_view w) { return message.contains(w); });
  };
  // GLPI 11 names the failed query, with MariaDB's number after the server's words: a server
  // gone or unreachable, a lost connection, a lock wait timed out, a deadlock. A refusal of the
  // data itself (a title too long: 1406) is not among them.
  if (message.contains("MySQL query error") &&
      saysAny({"(2002)", "(2003)", "(2006)", "(2013)", "(1205)", "(1213)"})) {
    return true;
  }
  // GLPI 10, its database gone in the middle of a write, passes on the client's words alone
  // (ERROR_GLPI_UPDATE: "MySQL server has gone away").
  return saysAny({"MySQL server has gone away", "Lost connection to MySQL server",
                  "Can't connect to MySQL server", "Can't connect to local MySQL server",
                  "Lock wait timeout exceeded", "Deadlock found when trying to get lock"});
}

std::optional<std::string> glpiErrorWords(std::string_view body) {
  const auto list = errorListOf(body);
  if (!list) return std::nullopt;
  const std::string code = shown(list->code, codeCharacters);
  const std::string message =
      shown(withoutDocumentationPointer(list->message, list->code), messageCharacters);
  return message.empty() ? code : fmt::format("{}: {}", code, message);
}

std::optional<std::string> pageTitle(std::string_view body) {
  if (looksLikeJson(body)) return std::nullopt;
  const std::size_t open = findTag(body, "<title", 0);
  const std::size_t start = open == body.npos ? body.npos : body.find('>', open);
  const std::size_t end = start == body.npos ? body.npos : findTag(body, "</title", start);
  if (end == body.npos) return std::nullopt;
  std::string title =
      shown(htmlDecoded(body.substr(start + 1, end - start - 1)), pageTitleCharacters);
  if (title.empty()) return std::nullopt;
  return title;
}

}  // namespace tarnwick
