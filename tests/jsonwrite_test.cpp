/*
 * Encodes value trees and compares the result with exact strings, which works because object keys
 * are sorted by bytes and no blanks are written. One test covers the layout of objects and arrays,
 * the other the escaping of text. Changing the order or the form of an escape therefore breaks
 * these tests even where the JSON would mean the same.
 */
#include "lib/jsonwrite.hpp"

#include <gtest/gtest.h>

namespace tarnwick::json {
namespace {

TEST(JsonWrite, RequestBodiesAreCompactAndSorted) {
  // The members are listed out of order on purpose, so the expected text shows the sorting at both
  // levels.
  const value ticket =
      object{{"input", object{{"type", 1}, {"name", "[kuma] web"}, {"content", "x"}}}};
  EXPECT_EQ(encode(ticket), R"({"input":{"content":"x","name":"[kuma] web","type":1}})");

  const value followup =
      object{{"input", object{{"itemtype", "Ticket"}, {"items_id", 17}, {"content", "up"}}}};
  EXPECT_EQ(encode(followup), R"({"input":{"content":"up","items_id":17,"itemtype":"Ticket"}})");

  // A name that is a prefix of another sorts first; bytes above 0x7F sort after ASCII.
  EXPECT_EQ(encode(object{{"ab", 1}, {"\xC3\xA9", 2}, {"a", 3}, {"B", 4}}),
            "{\"B\":4,\"a\":3,\"ab\":1,\"\xC3\xA9\":2}");
  EXPECT_EQ(encode(object{}), "{}");
  // The int64 minimum is computed because 9223372036854775808 does not fit a signed 64-bit literal
  // before the minus sign applies.
  EXPECT_EQ(encode(object{{"n", std::int64_t{-9223372036854775807 - 1}}}),
            R"({"n":-9223372036854775808})");
  // Array elements keep their order; their objects are sorted like any other.
  EXPECT_EQ(encode(object{{"tags", array{{object{{"value", "b"}, {"name", "a"}}, 2, "x"}}}}),
            R"({"tags":[{"name":"a","value":"b"},2,"x"]})");
  EXPECT_EQ(encode(array{}), "[]");
}

TEST(JsonWrite, TextEscapes) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // The explicit length 3 keeps the NUL byte, at which construction from a plain literal would
  // stop.
  const Case cases[] = {
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"other control bytes", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"html-sensitive", "<a href=x>&</a>", R"("\u003ca href=x\u003e\u0026\u003c/a\u003e")"},
      {"DEL stays", "\x7f", "\"\x7f\""},
      {"non-ASCII stays", "\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x94\xB4",
       "\"\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x94\xB4\""},
      {"line and paragraph separators", "\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"stray continuation byte", "a\x80z", R"("a\ufffdz")"},
      {"truncated sequence, byte by byte", "\xE2\x82z", R"("\ufffd\ufffdz")"},
      {"encoded surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"overlong slash", "\xC0\xAF", R"("\ufffd\ufffd")"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode(value(c.in)), c.want);
  }
}

}  // namespace
}  // namespace tarnwick::json
