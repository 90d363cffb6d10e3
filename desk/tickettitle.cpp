#include "desk/tickettitle.hpp"

#include <algorithm>
#include <optional>

#include "lib/utf8.hpp"

namespace tarnwick {

namespace {

bool encodedByGlpi10(char c) {
  return c == '&' || c == '<' || c == '>';
}

// Drops what GLPI's search would read as an anchor or trim away.
std::string_view searchable(std::string_view part) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  for (;;) {
    const std::size_t before = part.size();
    while (!part.empty() && (part.back() == '$' || blanks.find(part.back()) != part.npos))
      part.remove_suffix(1);
    while (!part.empty() && (part.front() == '^' || blanks.find(part.front()) != part.npos))
      part.remove_prefix(1);
    if (part.size() == before) return part;
  }
}

// The longest part of the title without '<' or '>', which GLPI 10 never matches.
std::string_view longestMatchablePart(std::string_view title) {
  std::string_view best;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = title.find_first_of("<>", start);
    const std::string_view part =
        searchable(title.substr(start, end == title.npos ? title.npos : end - start));
    // "NULL" alone asks for an empty title.
    if (part.size() > best.size() && part != "NULL" && part != "null") best = part;
    if (end == title.npos) return best;
    start = end + 1;
  }
}

std::optional<char> entityCharacter(std::string_view entity) {
  if (entity == "#38" || entity == "amp") return '&';
  if (entity == "#60" || entity == "lt") return '<';
  if (entity == "#62" || entity == "gt") return '>';
  if (entity == "#34" || entity == "quot") return '"';
  if (entity == "#39" || entity == "apos") return '\'';
  return std::nullopt;
}

}  // namespace

std::string ticketTitle(std::string_view monitor) {
  return fittedTitle(std::string(ticketTitlePrefix) + std::string(monitor));
}

std::string fittedTitle(std::string title) {
  // Counted in characters as GLPI 10 keeps them: each encoded character takes five.
  std::size_t characters = 0;
  for (std::size_t at = 0; at < title.size();) {
    const std::size_t length =
        std::max<std::size_t>(1, utf8::wellFormedLength(std::string_view(title).substr(at)));
    const std::size_t cost = encodedByGlpi10(title[at]) ? 5 : 1;
    if (characters + cost > titleCharacters) {
      title.resize(at);
      break;
    }
    characters += cost;
    at += length;
  }
  return title;
}

std::string glpi10Encoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&#38;";
        break;
      case '<':
        out += "&#60;";
        break;
      case '>':
        out += "&#62;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string htmlDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '&') {
      const std::size_t end = text.find(';', at);
      if (end != std::string_view::npos && end - at <= 8) {
        if (const auto c = entityCharacter(text.substr(at + 1, end - at - 1))) {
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

std::vector<std::string> titleSearchValues(std::string_view title) {
  std::vector<std::string> values{std::string(longestMatchablePart(title))};
  if (std::ranges::any_of(title, encodedByGlpi10)) {
    values.emplace_back(searchable(glpi10Encoded(title)));
  }
  return values;
}

bool isTitle(std::string_view returned, std::string_view title) {
  return returned == title || htmlDecoded(returned) == title;
}

}  // namespace tarnwick
