/*
 * Builds compact JSON by appending to a single string. encode() hands the value to append(), which
 * chooses the form by the variant's current alternative and recurses for array elements and,
 * through appendObject(), for member values. Member names and text values share appendText(), so
 * both are escaped alike.
 */
#include "lib/jsonwrite.hpp"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "lib/utf8.hpp"

namespace tarnwick::json {
namespace {

void appendEscape(std::string& out, unsigned code) {
  fmt::format_to(std::back_inserter(out), "\\u{:04x}", code);
}

void appendText(std::string& out, std::string_view s) {
  constexpr std::string_view lineSeparator = "\xE2\x80\xA8";       // U+2028
  constexpr std::string_view paragraphSeparator = "\xE2\x80\xA9";  // U+2029
  out.push_back('"');
  std::size_t at = 0;
  while (at < s.size()) {
    // Unsigned, because where char is signed a byte from 0x80 up would be negative and pass the c
    // < 0x20 test below.
    const auto c = static_cast<unsigned char>(s[at]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '<':
      case '>':
      case '&':
        appendEscape(out, c);
        break;
      default:
        if (c < 0x20) {
          appendEscape(out, c);
        } else if (c < 0x80) {
          out.push_back(static_cast<char>(c));
        } else {
          const std::size_t n = utf8::wellFormedLength(s.substr(at));
          const std::string_view rune = s.substr(at, n);
          if (n == 0) {
            out += "\\ufffd";
            ++at;
            continue;
          }
          if (rune == lineSeparator) {
            out += "\\u2028";
          } else if (rune == paragraphSeparator) {
            out += "\\u2029";
          } else {
            out += rune;
          }
          at += n;
          continue;
        }
    }
    ++at;
  }
  out.push_back('"');
}

void append(std::string& out, const value& v);

void appendObject(std::string& out, const object& o) {
  // Sorting pointers leaves the caller's object in its own order and copies no member. Equal names
  // are all written, in the order given.
  std::vector<const object::value_type*> members;
  members.reserve(o.size());
  for (const auto& m : o) members.push_back(&m);
  // std::string compares bytes as unsigned, so a name that is a prefix of another comes first.
  std::stable_sort(members.begin(), members.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  out.push_back('{');
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out.push_back(',');
    appendText(out, members[i]->first);
    out.push_back(':');
    append(out, members[i]->second);
  }
  out.push_back('}');
}

void append(std::string& out, const value& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v.v)) {
    fmt::format_to(std::back_inserter(out), "{}", *i);
  } else if (const auto* s = std::get_if<std::string>(&v.v)) {
    appendText(out, *s);
  } else if (const auto* o = std::get_if<object>(&v.v)) {
    appendObject(out, *o);
  } else {
    // Array is the one alternative left; a new one added to `value` needs its own branch, or
    // std::get throws here.
    out.push_back('[');
    const auto& elements = std::get<array>(v.v).elements;
    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (i > 0) out.push_back(',');
      append(out, elements[i]);
    }
    out.push_back(']');
  }
}

}  // namespace

std::string encode(const value& v) {
  std::string out;
  append(out, v);
  return out;
}

}  // namespace tarnwick::json
