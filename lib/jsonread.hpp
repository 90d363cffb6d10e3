#pragma once
// Reads JSON documents straight into plain records, by a table of members per record.
//
// The rules are those our peers rely on (Uptime Kuma's webhook, GLPI's replies):
// - only the first JSON value of the text is read, and it is validated whole; anything after it
//   is never looked at; nesting deeper than 10000 levels is a syntax error;
// - the top-level value must be an object or null (null reads as an empty object);
// - member names match a table entry exactly first, otherwise without regard to letter case
//   (Unicode simple case folding); members not in the table are skipped, at every level;
// - a member that occurs twice: the later value wins; a repeated object updates only the
//   members it contains; a null value leaves the field as it was;
// - text values have their escapes resolved; invalid UTF-8 bytes and unpaired surrogate escapes
//   become U+FFFD;
// - a value of the wrong JSON type for its field fails the whole read.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tarnwick::json {

struct member;

// A table of members: a view of an array of them, as std::span<const member> would be; but
// libc++ refuses a span of `member` as an alternative of `target` while `member` is incomplete.
struct members {
  members() = default;
  template <std::size_t N>
  members(const member (&table)[N]) : first(table), count(N) {}

  const member* begin() const { return first; }
  const member* end() const;
  std::size_t size() const { return count; }

 private:
  const member* first = nullptr;
  std::size_t count = 0;
};

// A JSON array of objects of which one member per element is kept, read leniently as an
// integer (GLPI's search rows carry the ticket ID as a number or as text). The member name is
// matched exactly. Each object element adds one entry: its value, or nullopt when it lacks the
// member. Null elements are skipped; any other element fails the read. A null array empties
// the list, a repeated one replaces it.
//
// Lenient integer: a JSON number gives its integer part (12.5 gives 12), 0 when outside the
// signed 64-bit range; a text gives the decimal integer at its start (leading blanks other than
// line feeds skipped, one optional sign, digits up to the first other character), 0 when it
// has none or it overflows; true, false, null, objects and arrays give 0.
//
// A column may also keep a second member per element as text (`labelName`, into `labels`, one
// entry per element like `values`): nullopt when the element lacks it or it is not a JSON text.
struct column {
  std::string_view name;
  std::vector<std::optional<std::int64_t>>* values;
  std::string_view labelName = {};
  std::vector<std::optional<std::string>>* labels = nullptr;
};

// A JSON text kept leniently: a value of any other type leaves the field empty instead of failing
// the read. For members that only enrich what tarnwick does (a payload's group path, say), so
// that a sender typing one otherwise never costs the whole payload.
struct lenientText {
  std::string* text;
};

// A JSON array of objects of which two text members per element are kept, as a pair, read
// leniently: each object element adds one pair, a member missing or not a text giving "";
// elements that are not objects are skipped; a value that is not an array, or null, empties the
// list, and a repeated one replaces it. Names are matched exactly.
struct textPairs {
  std::string_view first;
  std::string_view second;
  std::vector<std::pair<std::string, std::string>>* rows;
};

// Where a member's value goes:
// - std::string*: a JSON text;
// - std::int64_t*: a JSON number written as an integer within the signed 64-bit range ("-0" is
//   0); a fraction, an exponent or a value out of range fails;
// - members: a JSON object, read by that table into the fields it names;
// - column, lenientText, textPairs: see above.
using target = std::variant<std::string*, std::int64_t*, members, column, lenientText, textPairs>;

struct member {
  std::string_view name;
  target into;
};

inline const member* members::end() const {
  return first + count;
}

// Reads the first JSON value of `text` into the fields named by `top`. On failure returns the
// reader's error text; fields may then hold part of the document.
std::expected<void, std::string> read(std::string_view text, members top);

}  // namespace tarnwick::json
