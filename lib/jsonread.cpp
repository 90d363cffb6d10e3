#include "lib/jsonread.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <cstddef>
#include <limits>

#include "lib/utf8.hpp"

namespace tarnwick::json {
namespace {

namespace bj = boost::json;

constexpr std::size_t maxDepth = 10000;

// ---- member names

char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Simple case folding of `key` against a table name. Table names are ASCII; the only non-ASCII
// characters that fold onto an ASCII letter are KELVIN SIGN (k) and LATIN SMALL LETTER LONG S (s).
bool equalFolded(std::string_view key, std::string_view name) {
  constexpr std::string_view kelvin = "\xE2\x84\xAA";
  constexpr std::string_view longS = "\xC5\xBF";
  std::size_t at = 0;
  for (const char want : name) {
    if (at == key.size()) return false;
    const char lower = asciiLower(want);
    const std::string_view rest = key.substr(at);
    if (asciiLower(rest.front()) == lower) {
      ++at;
    } else if (lower == 'k' && rest.starts_with(kelvin)) {
      at += kelvin.size();
    } else if (lower == 's' && rest.starts_with(longS)) {
      at += longS.size();
    } else {
      return false;
    }
  }
  return at == key.size();
}

const member* findMember(members table, std::string_view key) {
  for (const member& m : table)
    if (m.name == key) return &m;
  // A name character folds onto one to three key bytes, and an ASCII key folds byte for byte:
  // most keys of a payload that no table names are ruled out by their length.
  std::optional<bool> ascii;
  for (const member& m : table) {
    if (key.size() < m.name.size() || key.size() > 3 * m.name.size()) continue;
    if (key.size() != m.name.size()) {
      if (!ascii) ascii = std::ranges::all_of(key, [](char c) { return (c & 0x80) == 0; });
      if (*ascii) continue;
    }
    if (equalFolded(key, m.name)) return &m;
  }
  return nullptr;
}

// ---- text values

// Stores `in` with each byte that starts no well-formed sequence replaced by U+FFFD.
void assignValidUtf8(std::string& out, std::string_view in) {
  std::size_t at = 0;
  while (at < in.size()) {
    const std::size_t n = utf8::wellFormedLength(in.substr(at));
    if (n == 0) break;
    at += n;
  }
  out.assign(in.substr(0, at));
  while (at < in.size()) {
    const std::size_t n = utf8::wellFormedLength(in.substr(at));
    if (n == 0) {
      out.append(utf8::replacement);
      ++at;
    } else {
      out.append(in.substr(at, n));
      at += n;
    }
  }
}

// ---- lenient integers of column rows

std::int64_t truncatedOrZero(double d) {
  constexpr double twoTo63 = 9223372036854775808.0;
  if (!(d >= -twoTo63 && d < twoTo63)) return 0;  // also NaN and infinities
  return static_cast<std::int64_t>(d);
}

std::int64_t leadingInteger(std::string_view s) {
  std::size_t at = s.find_first_not_of(" \t\r\v\f");
  if (at == std::string_view::npos) return 0;
  const bool negative = s[at] == '-';
  if (s[at] == '-' || s[at] == '+') ++at;
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  std::uint64_t magnitude = 0;
  const std::size_t first = at;
  for (; at < s.size() && s[at] >= '0' && s[at] <= '9'; ++at) {
    const auto digit = static_cast<std::uint64_t>(s[at] - '0');
    if (magnitude > (limit - digit) / 10) return 0;
    magnitude = magnitude * 10 + digit;
  }
  if (at == first) return 0;
  // Modular conversion, so the magnitude 2^63 of a negative number gives INT64_MIN.
  return static_cast<std::int64_t>(negative ? 0 - magnitude : magnitude);
}

// ---- lone surrogate escapes

bool hex4(std::string_view s, std::size_t at, unsigned& value) {
  if (s.size() < at + 4) return false;
  value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = s[i];
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    value = value * 16 + digit;
  }
  return true;
}

bool isHighSurrogate(unsigned u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool isLowSurrogate(unsigned u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

// The length of the \u escape at `at` when it is left as it is (12 for a surrogate pair), 0 when
// it is a lone surrogate.
std::size_t keptEscapeLength(std::string_view text, std::size_t at) {
  unsigned unit = 0;
  if (!hex4(text, at + 2, unit)) return 2;  // malformed; the parser reports it
  if (isLowSurrogate(unit)) return 0;
  if (!isHighSurrogate(unit)) return 6;
  unsigned next = 0;
  const bool paired =
      text.substr(at + 6, 2) == "\\u" && hex4(text, at + 8, next) && isLowSurrogate(next);
  return paired ? 12 : 0;
}

// Boost rejects lone surrogate escapes, which we read as U+FFFD: each one is rewritten to
// \ufffd, same length, before parsing. `storage` receives a copy only when one is found.
std::string_view withLoneSurrogatesReplaced(std::string_view text, std::string& storage) {
  if (text.find("\\u") == std::string_view::npos) return text;
  bool inString = false;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '"') {
      inString = !inString;
    } else if (inString && c == '\\') {
      if (at + 1 < text.size() && text[at + 1] != 'u') {
        ++at;
        continue;
      }
      const std::size_t kept = keptEscapeLength(text, at);
      if (kept == 0) {
        if (storage.empty()) storage.assign(text);
        storage.replace(at, 6, "\\ufffd");
        at += 5;
      } else {
        at += kept - 1;
      }
    }
  }
  return storage.empty() ? text : std::string_view(storage);
}

// ---- the SAX handler

std::string_view view(bj::string_view s) {
  return {s.data(), s.size()};
}

// Where the value now being parsed goes.
enum class slot : std::uint8_t {
  top,       // the document itself
  skip,      // nowhere: an unknown member, or a row's other members
  text,      // a std::string field
  integer,   // a std::int64_t field
  object,    // a nested table
  column,    // a column's array
  row,       // an element of a column's array
  rowValue,  // the column's member within a row
  rowLabel,  // the column's label member within a row
  lenient,   // a lenientText field
  pairs,     // a textPairs array
  pair,      // an element of a textPairs array
  pairText,  // one of the two kept members within a pair's element
};

struct slotOf {
  slot operator()(std::string*) const { return slot::text; }
  slot operator()(std::int64_t*) const { return slot::integer; }
  slot operator()(members) const { return slot::object; }
  slot operator()(column) const { return slot::column; }
  slot operator()(lenientText) const { return slot::lenient; }
  slot operator()(textPairs) const { return slot::pairs; }
};

struct frame {
  enum class kind : std::uint8_t { object, rows, row, pairs, pair };
  kind what;
  members table;        // object: the table its members are read by
  const member* owner;  // the member this frame is the value of; null for the document
};

struct reader {
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);

  members top;
  std::vector<frame> stack{};
  const member* pending = nullptr;  // in an object frame: the member whose value comes next
  bool rowHit = false;              // in a row frame: the next value is the column's
  bool labelHit = false;            // in a row frame: the next value is the column's label
  std::string* pairHit = nullptr;   // in a pair frame: where the next value goes, if kept
  std::size_t skipDepth = 0;        // > 0 while inside an unread object or array
  std::string keyParts{};
  std::string textParts{};
  // The first type error. Parsing goes on to the end of the value, so a syntax error anywhere
  // still takes precedence over it.
  std::string typeError{};

  explicit reader(members t) : top(t) {}

  bool ignoring() const { return skipDepth > 0 || !typeError.empty(); }

  slot next() const {
    if (stack.empty()) return slot::top;
    switch (stack.back().what) {
      case frame::kind::rows:
        return slot::row;
      case frame::kind::row:
        if (rowHit) return slot::rowValue;
        return labelHit ? slot::rowLabel : slot::skip;
      case frame::kind::pairs:
        return slot::pair;
      case frame::kind::pair:
        return pairHit ? slot::pairText : slot::skip;
      case frame::kind::object:
        break;
    }
    return pending ? std::visit(slotOf{}, pending->into) : slot::skip;
  }

  const column& currentColumn() const { return std::get<column>(stack.back().owner->into); }
  std::optional<std::int64_t>& rowEntry() const { return currentColumn().values->back(); }
  std::optional<std::string>& labelEntry() const { return currentColumn().labels->back(); }

  const textPairs& currentPairs() const { return std::get<textPairs>(stack.back().owner->into); }
  void clearPending() {
    if (const auto* t = std::get_if<lenientText>(&pending->into)) t->text->clear();
    if (const auto* p = std::get_if<textPairs>(&pending->into)) p->rows->clear();
  }

  void clearColumn(const column& c) {
    c.values->clear();
    if (c.labels) c.labels->clear();
  }

  bool mismatch(std::string_view found) {
    typeError = "json: cannot read ";
    typeError.append(found).append(" into ");
    if (stack.empty()) {
      typeError.append("the top-level object");
    } else if (stack.back().what == frame::kind::rows) {
      typeError.append("an element of ").append(stack.back().owner->name);
    } else {
      typeError.append(pending->name);
    }
    return true;
  }

  bool on_object_begin(bj::error_code&) {
    if (!typeError.empty()) return true;
    if (skipDepth > 0) {
      ++skipDepth;
      return true;
    }
    switch (next()) {
      case slot::top:
        stack.push_back({frame::kind::object, top, nullptr});
        return true;
      case slot::object:
        stack.push_back({frame::kind::object, std::get<members>(pending->into), pending});
        return true;
      case slot::row:
        currentColumn().values->emplace_back();
        if (currentColumn().labels) currentColumn().labels->emplace_back();
        stack.push_back({frame::kind::row, {}, stack.back().owner});
        return true;
      case slot::rowValue:
        rowEntry() = 0;
        skipDepth = 1;
        return true;
      case slot::pair:
        currentPairs().rows->emplace_back();
        stack.push_back({frame::kind::pair, {}, stack.back().owner});
        pairHit = nullptr;
        return true;
      case slot::pairText:
        pairHit->clear();
        skipDepth = 1;
        return true;
      case slot::lenient:
      case slot::pairs:
        clearPending();
        skipDepth = 1;
        return true;
      case slot::rowLabel:
      case slot::skip:
        skipDepth = 1;
        return true;
      case slot::text:
      case slot::integer:
      case slot::column:
        break;
    }
    return mismatch("object");
  }

  bool on_array_begin(bj::error_code&) {
    if (!typeError.empty()) return true;
    if (skipDepth > 0) {
      ++skipDepth;
      return true;
    }
    switch (next()) {
      case slot::column:
        clearColumn(std::get<column>(pending->into));
        stack.push_back({frame::kind::rows, {}, pending});
        return true;
      case slot::pairs:
        clearPending();
        stack.push_back({frame::kind::pairs, {}, pending});
        return true;
      case slot::rowValue:
        rowEntry() = 0;
        skipDepth = 1;
        return true;
      case slot::pairText:
        pairHit->clear();
        skipDepth = 1;
        return true;
      case slot::lenient:
        clearPending();
        skipDepth = 1;
        return true;
      case slot::pair:
      case slot::rowLabel:
      case slot::skip:
        skipDepth = 1;
        return true;
      case slot::top:
      case slot::text:
      case slot::integer:
      case slot::object:
      case slot::row:
        break;
    }
    return mismatch("array");
  }

  bool closeContainer() {
    if (!typeError.empty()) return true;
    if (skipDepth > 0) {
      --skipDepth;
    } else {
      stack.pop_back();
    }
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) { return closeContainer(); }
  bool on_array_end(std::size_t, bj::error_code&) { return closeContainer(); }

  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (!ignoring()) keyParts.append(view(s));
    return true;
  }

  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    if (ignoring()) return true;
    std::string_view key = view(s);
    if (!keyParts.empty()) key = keyParts.append(key);
    if (stack.back().what == frame::kind::row) {
      rowHit = key == currentColumn().name;
      labelHit = currentColumn().labels && key == currentColumn().labelName;
    } else if (stack.back().what == frame::kind::pair) {
      auto& [first, second] = currentPairs().rows->back();
      pairHit = key == currentPairs().first    ? &first
                : key == currentPairs().second ? &second
                                               : nullptr;
    } else {
      pending = findMember(stack.back().table, key);
    }
    keyParts.clear();
    return true;
  }

  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (!ignoring()) textParts.append(view(s));
    return true;
  }

  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    if (ignoring()) return true;
    std::string_view text = view(s);
    if (!textParts.empty()) text = textParts.append(text);
    takeText(text);
    textParts.clear();
    return true;
  }

  void takeText(std::string_view text) {
    switch (next()) {
      case slot::text:
        assignValidUtf8(*std::get<std::string*>(pending->into), text);
        return;
      case slot::rowValue:
        rowEntry() = leadingInteger(text);
        return;
      case slot::rowLabel:
        assignValidUtf8(labelEntry().emplace(), text);
        return;
      case slot::lenient:
        assignValidUtf8(*std::get<lenientText>(pending->into).text, text);
        return;
      case slot::pairText:
        assignValidUtf8(*pairHit, text);
        return;
      case slot::pairs:
        clearPending();
        return;
      case slot::pair:
      case slot::skip:
        return;
      case slot::top:
      case slot::integer:
      case slot::object:
      case slot::column:
      case slot::row:
        break;
    }
    mismatch("string");
  }

  // A number or a bool where a lenient field or a pair's text wants a text: nothing kept.
  bool notText() {
    switch (next()) {
      case slot::lenient:
      case slot::pairs:
        clearPending();
        return true;
      case slot::pairText:
        pairHit->clear();
        return true;
      case slot::pair:
        return true;
      default:
        return false;
    }
  }

  bool on_number_part(bj::string_view, bj::error_code&) { return true; }

  bool on_int64(std::int64_t i, bj::string_view, bj::error_code&) {
    if (ignoring() || notText()) return true;
    switch (next()) {
      case slot::integer:
        *std::get<std::int64_t*>(pending->into) = i;
        return true;
      case slot::rowValue:
        rowEntry() = i;
        return true;
      case slot::rowLabel:
      case slot::skip:
        return true;
      case slot::top:
      case slot::text:
      case slot::object:
      case slot::column:
      case slot::row:
      case slot::lenient:  // taken by notText()
      case slot::pairs:
      case slot::pair:
      case slot::pairText:
        break;
    }
    return mismatch("number");
  }

  // Boost reports a non-negative integer that does not fit int64 here, and numbers with a
  // fraction, an exponent or beyond uint64 as doubles.
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
    constexpr auto int64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return lenientOnly(u <= int64Max ? static_cast<std::int64_t>(u) : 0);
  }
  bool on_double(double d, bj::string_view, bj::error_code&) {
    return lenientOnly(truncatedOrZero(d));
  }

  // A number only a column row's member takes, as `value`.
  bool lenientOnly(std::int64_t value) {
    if (ignoring() || notText()) return true;
    switch (next()) {
      case slot::rowValue:
        rowEntry() = value;
        return true;
      case slot::rowLabel:
      case slot::skip:
        return true;
      case slot::integer:
        return mismatch("number that is not a 64-bit integer");
      case slot::top:
      case slot::text:
      case slot::object:
      case slot::column:
      case slot::row:
      case slot::lenient:  // taken by notText()
      case slot::pairs:
      case slot::pair:
      case slot::pairText:
        break;
    }
    return mismatch("number");
  }

  bool on_bool(bool, bj::error_code&) {
    if (ignoring() || notText()) return true;
    switch (next()) {
      case slot::rowValue:
        rowEntry() = 0;
        return true;
      case slot::rowLabel:
      case slot::skip:
        return true;
      case slot::top:
      case slot::text:
      case slot::integer:
      case slot::object:
      case slot::column:
      case slot::row:
      case slot::lenient:  // taken by notText()
      case slot::pairs:
      case slot::pair:
      case slot::pairText:
        break;
    }
    return mismatch("bool");
  }

  bool on_null(bj::error_code&) {
    if (ignoring()) return true;
    switch (next()) {
      case slot::column:
        clearColumn(std::get<column>(pending->into));
        break;
      case slot::rowValue:
        rowEntry() = 0;
        break;
      case slot::rowLabel:
        labelEntry().reset();
        break;
      case slot::pairs:
        clearPending();
        break;
      case slot::top:
      case slot::skip:
      case slot::text:
      case slot::integer:
      case slot::object:
      case slot::row:
      case slot::lenient:
      case slot::pair:
      case slot::pairText:
        break;  // left as it is; a null row is no entry
    }
    return true;
  }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

}  // namespace

std::expected<void, std::string> read(std::string_view text, members top) {
  std::string repaired;
  const std::string_view input = withLoneSurrogatesReplaced(text, repaired);
  bj::parse_options options;
  options.allow_invalid_utf8 = true;
  options.max_depth = maxDepth;
  bj::basic_parser<reader> parser(options, top);
  bj::error_code ec;
  // One call with more = false: the first value is read whole and whatever follows is ignored.
  parser.write_some(false, input.data(), input.size(), ec);
  if (ec) return std::unexpected(ec.message());
  if (!parser.handler().typeError.empty()) return std::unexpected(parser.handler().typeError);
  return {};
}

}  // namespace tarnwick::json
