#include "cmd/bridge/glpianswer.hpp"

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "lib/log.hpp"
#include "lib/utf8.hpp"

namespace tarnwick {

namespace {

// GLPI's codes are a few words in capitals; its messages a sentence, or a few with an SQL error.
constexpr std::size_t codeCharacters = 64;
constexpr std::size_t messageCharacters = 200;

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

}  // namespace

bool looksLikeJson(std::string_view body) {
  const std::size_t first = body.find_first_not_of(" \t\r\n");
  return first != body.npos && std::string_view("{[\"tfn-0123456789").contains(body[first]);
}

bool isGlpiErrorList(std::string_view body) {
  return errorListOf(body).has_value();
}

std::optional<std::string> glpiErrorWords(std::string_view body) {
  const auto list = errorListOf(body);
  if (!list) return std::nullopt;
  const std::string code = shown(list->code, codeCharacters);
  const std::string message =
      shown(withoutDocumentationPointer(list->message, list->code), messageCharacters);
  return message.empty() ? code : fmt::format("{}: {}", code, message);
}

}  // namespace tarnwick
