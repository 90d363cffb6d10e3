/*
 * Splits a request target into path and query, then cuts each into decoded pieces. splitTarget
 * returns views into the caller's text, so that text must outlive them, while parseQuery and
 * segmentsBelow return owned strings. Both look for their separators before calling
 * percentDecoded, so an escaped '&' or '/' stays part of its value or segment. The functions share
 * no state.
 */
#include "tests/standin/formquery.hpp"

#include <algorithm>
#include <cctype>

namespace tarnwick::standin {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char lowered(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

}  // namespace

targetParts splitTarget(std::string_view target) {
  const std::size_t mark = target.find('?');
  if (mark == std::string_view::npos) return {target, {}};
  return {target.substr(0, mark), target.substr(mark + 1)};
}

std::string percentDecoded(std::string_view text, bool plusIsBlank) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plusIsBlank) {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 &&
               hexDigit(text[i + 2]) >= 0) {
      // Both digits are known to be valid here: "%41" gives 4 * 16 + 1 = 65, 'A'. A cut-off "%4"
      // fails the length test and is copied as written.
      out += static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

formFields parseQuery(std::string_view query) {
  formFields fields;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // "a=1&&b=2" leaves an empty piece between the two marks, which yields no field.
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    const std::string_view name = pair.substr(0, eq);
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    fields.emplace_back(percentDecoded(name, true), percentDecoded(value, true));
  }
  return fields;
}

std::optional<std::string> fieldValue(const formFields& fields, std::string_view name) {
  const auto last = std::find_if(fields.rbegin(), fields.rend(),
                                 [name](const auto& field) { return field.first == name; });
  if (last == fields.rend()) return std::nullopt;
  return last->second;
}

std::optional<std::vector<std::string>> segmentsBelow(std::string_view path,
                                                      std::string_view prefix) {
  if (!path.starts_with(prefix)) return std::nullopt;
  std::string_view rest = path.substr(prefix.size());
  // The prefix must end at a segment border, so "/apirest.phpx" is not below "/apirest.php".
  if (!rest.empty() && rest.front() != '/') return std::nullopt;
  std::vector<std::string> segments;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    // '+' stays a plus in a path. A doubled slash inside the path yields an empty segment.
    segments.push_back(percentDecoded(rest.substr(0, slash), false));
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
  }
  return segments;
}

bool caselessEqual(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lowered(x) == lowered(y);
         });
}

bool allDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
  });
}

}  // namespace tarnwick::standin
