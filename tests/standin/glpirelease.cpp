/*
 * Converts ticket text between the form a client sends, the form a GLPI release stores, and the
 * forms it shows, returns or searches by. The free functions do the work: looksEncoded judges
 * whether text already carries entities, and htmlEncoded and htmlDecoded both ask it first, so
 * encoded text is not encoded again and plain text is not decoded. The glpiRelease methods choose
 * among them by major and upgradedFrom10. Nothing here keeps state between calls.
 */
#include "tests/standin/glpirelease.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

namespace tarnwick::standin {

namespace {

using mapping = std::pair<std::string_view, char>;
constexpr mapping entities[] = {{"&#38;", '&'}, {"&#60;", '<'}, {"&#62;", '>'}};
constexpr mapping legacyEntities[] = {{"&lt;", '<'}, {"&gt;", '>'}};

bool isContinuationByte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// "&" followed by an entity name or number and ';' ("&amp;", "&#39;").
bool startsEntity(std::string_view text) {
  // The caller passes text that begins with '&', so the scan starts behind it. "&;" and "&#;" fail
  // because the name is empty, "&T" because no ';' follows.
  std::size_t at = 1;
  if (at < text.size() && text[at] == '#') ++at;
  const std::size_t nameStart = at;
  while (at < text.size() && std::isalnum(static_cast<unsigned char>(text[at])) != 0) ++at;
  return at > nameStart && at < text.size() && text[at] == ';';
}

template <std::size_t N>
bool containsAny(std::string_view text, const mapping (&table)[N]) {
  return std::any_of(std::begin(table), std::end(table),
                     [text](const mapping& m) { return text.find(m.first) != text.npos; });
}

bool looksEncoded(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '<' || text[i] == '>') return false;
    if (text[i] == '&' && !startsEntity(text.substr(i))) return false;
  }
  // Well-formed entities alone are not enough: "a &amp; b" gets past the loop but holds none of
  // the tabled ones, so it counts as plain and htmlEncoded makes it "a &#38;amp; b".
  return containsAny(text, entities) || containsAny(text, legacyEntities);
}

template <std::size_t N>
std::string replacedEntities(std::string_view text, const mapping (&table)[N]) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, never over the output: "&#38;#60;" becomes "&#60;" and is not decoded
  // further to '<'.
  for (std::size_t i = 0; i < text.size();) {
    const auto hit = std::find_if(std::begin(table), std::end(table), [&](const mapping& m) {
      return text.substr(i).starts_with(m.first);
    });
    if (hit == std::end(table)) {
      out += text[i++];
    } else {
      out += hit->second;
      i += hit->first.size();
    }
  }
  return out;
}

std::string replacedAll(std::string_view text, char what, std::string_view with) {
  std::string out;
  for (const char c : text) {
    if (c == what) {
      out += with;
    } else {
      out += c;
    }
  }
  return out;
}

// PHP's htmlspecialchars with its defaults (quotes included), which GLPI 11 puts on messages.
std::string specialCharsEscaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#039;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string htmlEncoded(std::string_view text) {
  if (looksEncoded(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto hit = std::find_if(std::begin(entities), std::end(entities),
                                  [c](const mapping& m) { return m.second == c; });
    if (hit == std::end(entities)) {
      out += c;
    } else {
      out += hit->first;
    }
  }
  return out;
}

std::string htmlDecoded(std::string_view stored) {
  if (!looksEncoded(stored)) return std::string(stored);
  // One table per text: once a numeric entity is present the named ones stay, so "&#60; &lt;"
  // becomes "< &lt;".
  return containsAny(stored, entities) ? replacedEntities(stored, entities)
                                       : replacedEntities(stored, legacyEntities);
}

std::size_t characterCount(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return !isContinuationByte(c); }));
}

std::string leadingCharacters(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    // seen goes up only at a byte that starts a character, and the cut falls before the first one
    // beyond count. For "éa" and count 1 that is byte 2, so "é" stays whole.
    if (!isContinuationByte(text[at]) && seen++ == count) return std::string(text.substr(0, at));
  }
  return std::string(text);
}

std::string glpiRelease::stored(std::string_view sent) const {
  return encodesText() ? htmlEncoded(sent) : std::string(sent);
}

std::string glpiRelease::shown(std::string_view storedText) const {
  return encodesText() || upgradedFrom10 ? htmlDecoded(storedText) : std::string(storedText);
}

std::string glpiRelease::returned(std::string_view storedText) const {
  return upgradedFrom10 ? htmlDecoded(storedText) : std::string(storedText);
}

std::optional<std::string> glpiRelease::storedTitle(std::string_view sent) const {
  // The limit counts encoded characters, so the cut may split an entity: 254 letters and '&'
  // encode to 259 characters and are stored with a bare '&' at the end, which htmlDecoded then
  // leaves alone.
  if (encodesText()) return leadingCharacters(htmlEncoded(sent), titleLimit);
  if (characterCount(sent) > titleLimit) return std::nullopt;
  return std::string(sent);
}

std::string glpiRelease::comparedText(std::string_view value) const {
  return encodesText() ? replacedAll(htmlDecoded(value), '&', "&#38;") : std::string(value);
}

std::string glpiRelease::addedMessage(std::string_view storedName, std::int64_t id) const {
  const std::string head = "Item successfully added: ";
  // 10 has stored the name encoded, so it goes out as it is; 11 stores it as sent and escapes it
  // only here.
  if (encodesText()) return head + std::string(storedName) + " (" + std::to_string(id) + ")";
  return head + specialCharsEscaped(storedName);
}

}  // namespace tarnwick::standin
