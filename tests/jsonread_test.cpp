/*
 * Reads JSON text into plain C++ variables and checks both what is stored and what is refused. A
 * table of members pairs each key with a destination, and read walks the document, storing known
 * keys and skipping the others. Most tests run a list of named cases and give each case a fresh
 * target, so nothing stored by one input reaches the next. Where one target is read into twice,
 * the second read also shows what survives from the first. Results come back as std::expected, so
 * error() may be called only after a failed read.
 */
#include "lib/jsonread.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <ostream>

namespace tarnwick::json {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using rows = std::vector<std::optional<std::int64_t>>;

// One field of each kind a table can name.
struct sample {
  struct part {
    std::string kind;
    std::int64_t size = 0;
    // The defaulted comparison of sample relies on this one; without it that operator would be
    // deleted and comparing whole samples would not compile.
    bool operator==(const part&) const = default;
  };
  std::string text;
  std::int64_t number = 0;
  part nested;
  // A row that lacks the member leaves nullopt here, while a row whose member has an unusable type
  // leaves 0.
  rows ids;
  bool operator==(const sample&) const = default;

  // The tables are built on each call because they point into this very object; a table kept as a
  // field would, after a copy, still write to the source. Nothing is reset first, so fields the
  // input does not mention keep their earlier values.
  std::expected<void, std::string> read(std::string_view json) {
    // Declared ahead of the outer table, which refers to it, and alive until read has returned.
    const member partTable[] = {{"kind", &nested.kind}, {"size", &nested.size}};
    const member table[] = {{"text", &text},
                            {"number", &number},
                            {"nested", members(partTable)},
                            {"rows", column{"id", &ids}}};
    // The qualified name is needed: a plain read would find this member function instead of the
    // free one.
    return tarnwick::json::read(json, table);
  }
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// sample. Without it a failed comparison would print the raw bytes of the object. Texts go through
// PrintToString so that control bytes show up as escapes.
void PrintTo(const sample& s, std::ostream* os) {
  *os << "{text " << ::testing::PrintToString(s.text) << ", number " << s.number << ", kind "
      << ::testing::PrintToString(s.nested.kind) << ", size " << s.nested.size << ", ids "
      << ::testing::PrintToString(s.ids) << "}";
}

// A GLPI search reply, of which the ticket IDs (field 2) are kept.
struct searchReply {
  rows ids;

  std::expected<void, std::string> read(std::string_view json) {
    // JSON keys are always strings, so the field is named by the text "2", not by a number.
    const member table[] = {{"data", column{"2", &ids}}};
    return tarnwick::json::read(json, table);
  }
};

// With levels 3 the result is {"skipped":[[]]}: one object and two arrays. levels must be at least
// 1, since 0 would wrap around in levels - 1 and std::string would throw.
std::string nestedArrays(std::size_t levels) {
  // The outer object is one level.
  return R"({"skipped":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

// rawValue goes in unescaped, so callers can pass JSON escapes or invalid UTF-8 straight to the
// parser. A bare quote in it would end the string early.
std::string textDocument(std::string_view rawValue) {
  return R"({"text":")" + std::string(rawValue) + R"("})";
}

// Compares success or failure only; the stored values are the business of DecodesMembers. Syntax
// is checked inside skipped members too, so a broken literal under an unknown key fails the read,
// while anything after the end of the value goes unread.
TEST(JsonRead, AcceptsOnlyAWellFormedObjectOrNull) {
  struct Case {
    std::string name;
    std::string input;
    bool ok;
  };
  // The rows at 10000 and 10001 levels pin the depth limit from both sides, with the outer object
  // counted: nestedArrays(10000) is one object around 9999 arrays. JSON allows only space, tab,
  // line feed and carriage return as blanks, hence the refused form feed.
  const Case cases[] = {
      {"empty object", "{}", true},
      {"null reads as an empty object", "null", true},
      {"JSON blanks before the value", " \t\r\n{}", true},
      {"text after the value is not looked at", R"({"text":"a"} ]]} {"x")", true},
      {"nesting of 10000 levels", nestedArrays(10000), true},
      {"nesting of 10001 levels", nestedArrays(10001), false},
      {"empty text", "", false},
      {"blanks only", " \r\n\t", false},
      {"byte order mark", "\xEF\xBB\xBF{}", false},
      {"form feed before the value", "\f{}", false},
      {"array", "[]", false},
      {"string", R"("x")", false},
      {"number", "1", false},
      {"true", "true", false},
      {"unclosed object", R"({"text":"a")", false},
      {"missing value", R"({"text":})", false},
      {"trailing comma", R"({"text":"a",})", false},
      {"comment", R"({/* no */})", false},
      {"single quotes", R"({'text':"a"})", false},
      {"control character in a string", "{\"text\":\"a\x01\"}", false},
      {"unknown escape", R"({"text":"\x"})", false},
      {"broken literal in a skipped member", R"({"other":[1,{"x":tru}],"text":"a"})", false},
      {"broken number in a skipped member", R"({"other":-,"text":"a"})", false},
      {"syntax error after a type error", R"({"number":"x",})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sample s;
    const auto got = s.read(c.input);
    // The conditional keeps error() from being called on a successful result, which would be
    // undefined behaviour.
    EXPECT_EQ(got.has_value(), c.ok) << (got ? "" : got.error());
    if (!got) {
      EXPECT_FALSE(got.error().empty());
    }
  }
}

// A type error does not end the parse: the reader goes on to look for syntax errors, and one found
// later replaces the type error in the result.
TEST(JsonRead, ReportsSyntaxErrorsOverTypeErrors) {
  sample s;
  const auto typeOnly = s.read(R"({"number":"x"})");
  const auto both = s.read(R"({"number":"x",})");
  ASSERT_FALSE(typeOnly.has_value());
  ASSERT_FALSE(both.has_value());
  EXPECT_THAT(typeOnly.error(), StartsWith("json: cannot read string into number"));
  // The reference document has the same trailing comma but a valid number. It is two bytes
  // shorter, so the texts can be equal only if they carry no byte offset.
  EXPECT_EQ(both.error(), s.read(R"({"number":1,})").error());
  EXPECT_EQ(s.read("").error(), "incomplete JSON");
}

TEST(JsonRead, DecodesMembers) {
  struct Case {
    std::string name;
    std::string input;
    // Given in the order text, number, nested, ids; a bare {} means that all fields end at their
    // defaults.
    sample want;
  };
  // Repeats depend on the target. For nested, {"kind":"a","size":1} followed by {"size":2} merges
  // to kind a, size 2; for rows, the IDs 1 and 2 followed by a list with 3 leave only 3. Null
  // differs as well: it leaves text, numbers and objects alone but empties a column. Folding
  // covers U+212A as k and U+017F as s, yet not U+0130 as i, and does not apply to keys inside
  // rows.
  const Case cases[] = {
      {"every kind of field",
       R"({"text":"t","number":-5,"nested":{"kind":"k","size":2},"rows":[{"id":1}]})",
       {"t", -5, {"k", 2}, {1}}},
      {"only the first value counts", R"({"text":"a"} {"text":"b"})", {"a", 0, {}, {}}},
      {"unknown members skipped at every level",
       R"({"other":{"text":"no","deep":[[{"number":1}],{"": null}]},"text":"yes",)"
       R"("nested":{"x":[null,true,{"kind":"no"}],"kind":"k"},"rows":[{"x":{"id":9},"id":3}]})",
       {"yes", 0, {"k", 0}, {3}}},
      {"escapes resolved", R"({"text":"a\"b\\c\/\n\u00e9"})", {"a\"b\\c/\n\xC3\xA9", 0, {}, {}}},
      {"escaped key", R"({"\u0074ext":"a"})", {"a", 0, {}, {}}},
      {"key delivered in parts", R"({"te\u0078t":"a"})", {"a", 0, {}, {}}},
      {"letter case ignored",
       R"({"TEXT":"a","Number":1,"NESTED":{"kInD":"b"}})",
       {"a", 1, {"b", 0}, {}}},
      {"kelvin sign and long s fold to k and s",
       R"({"nested":{"\u212Aind":"k","\u017Fize":3}})",
       {"", 0, {"k", 3}, {}}},
      {"raw kelvin sign", "{\"nested\":{\"\xE2\x84\xAAIND\":\"k\"}}", {"", 0, {"k", 0}, {}}},
      {"long s is no t", R"({"\u017Fext":"x"})", {}},
      {"dotted capital I is no i", R"({"nested":{"k\u0130nd":"x"}})", {}},
      {"row members matched exactly", R"({"rows":[{"ID":5}]})", {"", 0, {}, {std::nullopt}}},
      {"later duplicate wins", R"({"text":"a","text":"b"})", {"b", 0, {}, {}}},
      {"later folded duplicate wins", R"({"text":"a","TEXT":"b"})", {"b", 0, {}, {}}},
      {"later exact duplicate wins", R"({"TEXT":"a","text":"b"})", {"b", 0, {}, {}}},
      {"repeated object merges",
       R"({"nested":{"kind":"a","size":1},"nested":{"size":2}})",
       {"", 0, {"a", 2}, {}}},
      {"null leaves text, integer and object as they were",
       R"({"text":"a","number":3,"nested":{"kind":"k"},)"
       R"("text":null,"number":null,"nested":null,"nested":{"kind":null}})",
       {"a", 3, {"k", 0}, {}}},
      {"null empties a column", R"({"rows":[{"id":1}],"rows":null})", {}},
      {"repeated column replaces",
       R"({"rows":[{"id":1},{"id":2}],"rows":[{"id":3}]})",
       {"", 0, {}, {3}}},
      {"minus zero", R"({"number":5,"number":-0})", {}},
      {"largest integer",
       R"({"number":9223372036854775807})",
       {"", std::numeric_limits<std::int64_t>::max(), {}, {}}},
      {"smallest integer",
       R"({"number":-9223372036854775808})",
       {"", std::numeric_limits<std::int64_t>::min(), {}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sample s;
    const auto got = s.read(c.input);
    // The streamed error() is evaluated only if the assertion fails, which is when there is an
    // error to read. ASSERT leaves the function, so later cases do not run after a failed read.
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(s, c.want);
  }
}

TEST(JsonRead, ExactNameWinsOverFoldedOne) {
  std::string lower, upper;
  // The folding candidate stands first on purpose: "Kind" must still reach the second entry, which
  // proves that an exact match is looked for across the whole table before folding counts.
  const member table[] = {{"kind", &lower}, {"Kind", &upper}};
  ASSERT_TRUE(read(R"({"Kind":"exact"})", table).has_value());
  EXPECT_EQ(upper, "exact");
  EXPECT_EQ(lower, "");
  // "KIND" equals neither name, so the first entry that matches by folding takes it. upper is not
  // touched and keeps its value from the read before.
  ASSERT_TRUE(read(R"({"KIND":"folded"})", table).has_value());
  EXPECT_EQ(lower, "folded");
  EXPECT_EQ(upper, "exact");
}

// Integer members are strict: 1.0 and 1e2 are refused although both are whole numbers, and values
// one past either int64 limit fail instead of being clamped. Columns treat the same inputs
// leniently, see ReadsColumnRowsLeniently.
TEST(JsonRead, FailsOnWrongTypes) {
  struct Case {
    std::string input;
    std::string field;  // named in the error
  };
  // For a fault inside an object the error has to name the inner member, as with size under
  // nested. A document that is not an object has no member to name, so "top-level" is expected.
  const Case cases[] = {
      {R"({"number":1.0})", "number"},
      {R"({"number":1e2})", "number"},
      {R"({"number":9223372036854775808})", "number"},
      {R"({"number":-9223372036854775809})", "number"},
      {R"({"number":"5"})", "number"},
      {R"({"number":true})", "number"},
      {R"({"number":{}})", "number"},
      {R"({"text":1})", "text"},
      {R"({"text":false})", "text"},
      {R"({"text":{}})", "text"},
      {R"({"text":["a"]})", "text"},
      {R"({"nested":[]})", "nested"},
      {R"({"nested":"x"})", "nested"},
      {R"({"nested":1})", "nested"},
      {R"({"nested":{"size":"2"}})", "size"},
      {R"({"rows":{}})", "rows"},
      {R"({"rows":"x"})", "rows"},
      {R"({"rows":1})", "rows"},
      {R"(["text"])", "top-level"},
      {R"("text")", "top-level"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    sample s;
    const auto got = s.read(c.input);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error(), StartsWith("json: cannot read"));
    EXPECT_THAT(got.error(), HasSubstr(c.field));
  }
}

// Invalid UTF-8 never fails the read in these cases. Each bad byte gives its own replacement
// character instead of one for the whole broken sequence: F0 9F 94 followed by x becomes three
// replacements and then x.
TEST(JsonRead, ReplacesEachInvalidUtf8ByteInText) {
  struct Case {
    std::string name;
    std::string raw;
    std::string want;
  };
  // U+FFFD, the replacement character, in UTF-8.
  const std::string bad = "\xEF\xBF\xBD";
  // The stray byte literal is split after \xFF because a hex escape takes in every hex digit that
  // follows, and b is one.
  const Case cases[] = {
      {"valid sequences kept", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\xB4",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\xB4"},
      {"stray byte",
       "a\xFF"
       "b",
       "a" + bad + "b"},
      {"stray continuation", "\x80z", bad + "z"},
      {"overlong two bytes", "\xC0\xAF", bad + bad},
      {"overlong three bytes", "\xE0\x80\xAF", bad + bad + bad},
      {"encoded surrogate", "\xED\xA0\x80", bad + bad + bad},
      {"above U+10FFFF", "\xF4\x90\x80\x80", bad + bad + bad + bad},
      {"no such lead byte", "\xF5\x80", bad + bad},
      {"truncated at the end", "\xE2\x82", bad + bad},
      {"truncated before ASCII", "\xF0\x9F\x94x", bad + bad + bad + "x"},
      {"invalid next to escapes", "\\n\xFF\\t", "\n" + bad + "\t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sample s;
    ASSERT_TRUE(s.read(textDocument(c.raw)).has_value());
    EXPECT_EQ(s.text, c.want);
  }
}

// A long escaped string reaches the reader in parts, split wherever the parser's buffer ends;
// sequences that straddle a split must survive.
TEST(JsonRead, KeepsSequencesSplitAcrossParts) {
  std::string emoji;
  // 3000 characters of four bytes make 12000 bytes, meant to exceed the parser's buffer.
  for (int i = 0; i < 3000; ++i) emoji += "\xF0\x9F\x94\xB4";
  // Leads of zero to three bytes shift the four-byte characters through every alignment, so a
  // split that falls between two characters with one lead falls inside a character with another.
  for (const std::string lead : {"", "a", "ab", "abc"}) {
    SCOPED_TRACE(lead.size());
    sample s;
    // The leading \n escape makes this an escaped string, the kind that arrives in parts. The
    // final 0xFF checks that a bad byte at the very end is still replaced and not held back as an
    // unfinished sequence.
    ASSERT_TRUE(s.read(textDocument("\\n" + lead + emoji + "\xFF")).has_value());
    EXPECT_EQ(s.text, "\n" + lead + emoji + "\xEF\xBF\xBD");
  }
  const std::string longName(5000, 'k');
  std::string value;
  const member table[] = {{longName, &value}};
  ASSERT_TRUE(read(R"({"\u006B)" + longName.substr(1) + R"(":"v"})", table).has_value());
  EXPECT_EQ(value, "v");
}

TEST(JsonRead, ReadsLoneSurrogateEscapesAsReplacement) {
  struct Case {
    std::string name;
    std::string escaped;
    std::string want;
  };
  const std::string bad = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"lone high", R"(\ud800)", bad},
      {"lone low", R"(\uDC00)", bad},
      {"high then text", R"(\uD800x)", bad + "x"},
      {"high then a non-surrogate escape", R"(\ud800\u0041)", bad + "A"},
      {"high then a pair", R"(\ud800\ud800\udc00)", bad + "\xF0\x90\x80\x80"},
      {"low then high", R"(\udc00\ud800)", bad + bad},
      {"valid pair", R"(\uD83D\uDE00)", "\xF0\x9F\x98\x80"},
      {"valid pair in lower case", R"(\udbff\udfff)", "\xF4\x8F\xBF\xBF"},
      {"escaped backslash is no escape", R"(\\ud800)", R"(\ud800)"},
      {"after an escaped quote", R"(\"\ud800)", "\"" + bad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sample s;
    const auto got = s.read(textDocument(c.escaped));
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(s.text, c.want);
  }

  sample s;
  // Lone surrogates in skipped keys and values must not fail the read either.
  ASSERT_TRUE(s.read(R"({"\ud800":1,"x\udc00":{"y":"\udbff"},"text":"a"})").has_value());
  EXPECT_EQ(s.text, "a");
  // The surrogate is not dropped from the key, which would turn it into "text" and store b. The
  // same s is used again so that the kept "a" shows the member was skipped.
  ASSERT_TRUE(s.read(R"({"te\udc00xt":"b"})").has_value());
  EXPECT_EQ(s.text, "a");
}

// A column takes whatever a row holds and falls back to 0, but the shape around it stays strict:
// data must be an array or null, and its elements objects or null.
TEST(JsonRead, ReadsColumnRowsLeniently) {
  struct Case {
    std::string name;
    std::string input;
    std::optional<rows> want;  // nullopt: the read fails
  };
  constexpr auto int64Min = std::numeric_limits<std::int64_t>::min();
  constexpr auto int64Max = std::numeric_limits<std::int64_t>::max();
  // Doubles are cut toward zero, so -3.9 gives -3, and values out of range give 0. The double
  // -2^63 is exactly the int64 minimum and is kept, while 2^63 is one past the maximum and gives
  // 0. Text is read as blanks, one optional sign, then digits up to the first other character:
  // "-7x" gives -7 and "+-1" gives 0. A null row adds no entry, so positions in the result can
  // differ from those in data.
  const Case cases[] = {
      {"rows in order", R"({"data":[{"2":31,"1":"x"},{"2":17}]})", rows{31, 17}},
      {"no data", R"({"totalcount":0})", rows{}},
      {"empty list", R"({"data":[]})", rows{}},
      {"data null", R"({"data":null})", rows{}},
      {"integer", R"({"data":[{"2":1234567}]})", rows{1234567}},
      {"negative integer", R"({"data":[{"2":-3}]})", rows{-3}},
      {"row without the member", R"({"data":[{"1":"y"},{}]})", rows{std::nullopt, std::nullopt}},
      {"null row skipped", R"({"data":[{"2":31},null,{"2":"88"},{"1":"y"}]})",
       rows{31, 88, std::nullopt}},
      {"other members skipped", R"({"data":[{"x":{"2":5},"2":6,"y":[{"2":7}]}]})", rows{6}},
      {"later member wins", R"({"data":[{"2":1,"2":2}]})", rows{2}},
      {"fraction truncated", R"({"data":[{"2":12.5},{"2":-3.9}]})", rows{12, -3}},
      {"exponent", R"({"data":[{"2":1e3}]})", rows{1000}},
      {"beyond int64 as integer", R"({"data":[{"2":9223372036854775808}]})", rows{0}},
      {"beyond uint64", R"({"data":[{"2":-99999999999999999999}]})", rows{0}},
      {"beyond int64 as double", R"({"data":[{"2":9.3e18},{"2":-1e300}]})", rows{0, 0}},
      {"double at the int64 limits",
       R"({"data":[{"2":-9223372036854775808.0},{"2":9223372036854775808.0}]})", rows{int64Min, 0}},
      {"digits in text", R"({"data":[{"2":"88"}]})", rows{88}},
      {"leading blanks and sign", R"({"data":[{"2":" \t\r\u000b\f-7x"},{"2":"+5"}]})", rows{-7, 5}},
      {"no digits at the start", R"({"data":[{"2":"x12"},{"2":"-"},{"2":"+-1"},{"2":""}]})",
       rows{0, 0, 0, 0}},
      {"line feed is no blank", R"({"data":[{"2":"\n5"}]})", rows{0}},
      {"text at the int64 limits",
       R"({"data":[{"2":"9223372036854775807"},{"2":"-9223372036854775808"}]})",
       rows{int64Max, int64Min}},
      {"text overflows", R"({"data":[{"2":"9223372036854775808"},{"2":"-9223372036854775809"}]})",
       rows{0, 0}},
      {"other types give 0",
       R"({"data":[{"2":true},{"2":false},{"2":null},{"2":{"2":1}},{"2":[1]}]})",
       rows{0, 0, 0, 0, 0}},
      {"number row", R"({"data":[{"2":1},5]})", std::nullopt},
      {"text row", R"({"data":["5"]})", std::nullopt},
      {"array row", R"({"data":[[5]]})", std::nullopt},
      {"bool row", R"({"data":[true]})", std::nullopt},
      {"data an object", R"({"data":{"2":5}})", std::nullopt},
      {"data a number", R"({"data":5})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    searchReply reply;
    const auto got = reply.read(c.input);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? "" : got.error());
    // After a failed read the contents of ids are deliberately not compared; callers should not
    // rely on them.
    if (c.want) {
      EXPECT_EQ(reply.ids, *c.want);
    }
  }
}

// Wrong types yield empty texts here instead of errors. A tag object always adds a pair, even if
// both halves are empty, whereas an element that is not an object adds none.
TEST(JsonRead, ReadsLenientTextsAndPairsWithoutFailing) {
  using pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name;
    std::string input;
    std::string group;
    pairs tags;
  };
  const Case cases[] = {
      {"as Kuma sends them",
       R"({"pathName":"DC / Web","tags":[{"name":"team","value":"net","color":"#fff"},)"
       R"({"name":"prod","value":""}]})",
       "DC / Web",
       {{"team", "net"}, {"prod", ""}}},
      {"other types give nothing",
       R"({"pathName":5,"tags":[{"name":7,"value":{"a":1}},)"
       R"({"name":"x","value":[1]},{"name":true,"value":null}]})",
       "",
       {{"", ""}, {"x", ""}, {"", ""}}},
      {"elements that are not objects skipped",
       R"({"tags":[1,"t",[{"name":"n"}],null,{"name":"a"}]})",
       "",
       {{"a", ""}}},
      {"not an array", R"({"tags":{"name":"a"},"pathName":["x"]})", "", {}},
      {"later list replaces", R"({"tags":[{"name":"a"}],"tags":[{"name":"b"}]})", "", {{"b", ""}}},
      {"null list empties", R"({"tags":[{"name":"a"}],"tags":null})", "", {}},
      {"later text wins, null keeps", R"({"pathName":"a","pathName":null})", "a", {}},
      {"a wrong type after a text clears it", R"({"pathName":"a","pathName":false})", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string group;
    pairs tags;
    std::string name;
    // The last entry is strict and shares its key with the first half of a pair. A tag such as
    // {"name":7} must not reach it, or the read would fail on a number for a text.
    const member table[] = {{"pathName", lenientText{&group}},
                            {"tags", textPairs{"name", "value", &tags}},
                            {"name", &name}};
    // The local variable hides the function of the same name even in its own initializer, so the
    // call has to be qualified.
    const auto read = tarnwick::json::read(c.input, table);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(group, c.group);
    EXPECT_EQ(tags, c.tags);
  }
}

}  // namespace
}  // namespace tarnwick::json
