// What a log line shows of a value from outside: escaped so it can neither end the line nor
// forge another, and cut to a bounded length, never inside a UTF-8 character.

#include <gtest/gtest.h>

#include <string>

#include "lib/log.hpp"

namespace {

using tarnwick::log::cutMarker;
using tarnwick::log::value;
using tarnwick::log::valueLimit;

// The limit counts bytes of the escaped output, and the marker comes on top of it, so a cut value
// is at most valueLimit plus the marker's length.
TEST(logValue, escapesControlBytesAndCutsLongValues) {
  const std::string marker(cutMarker);
  const std::string limitOfA(valueLimit, 'a');
  struct Case {
    std::string name;
    std::string given;
    std::string want;
  };
  // Expected escapes are literal text: "a\\x0ab" is a, a backslash, x0a and b. An escape takes
  // four bytes and is kept whole or left out: after valueLimit - 2 letters a line feed is dropped,
  // after valueLimit - 4 it just fits.
  const Case cases[] = {
      {"plain", "Customer Portal", "Customer Portal"},
      {"line feed and carriage return", "a\nb\rc", "a\\x0ab\\x0dc"},
      {"forged line", "db\n2026/01/01 00:00:00 incident ticket 1 for x",
       "db\\x0a2026/01/01 00:00:00 incident ticket 1 for x"},
      {"NUL, ESC and DEL", std::string("\0\x1b\x7f", 3), "\\x00\\x1b\\x7f"},
      {"UTF-8 kept",
       "Stra\xc3\x9f"
       "e \xe2\x86\x92 \xf0\x9f\x94\xa5",
       "Stra\xc3\x9f"
       "e \xe2\x86\x92 \xf0\x9f\x94\xa5"},
      {"exactly at the limit", limitOfA, limitOfA},
      {"one byte over", limitOfA + "b", limitOfA + marker},
      {"900 KB", std::string(900 * 1024, 'x'), std::string(valueLimit, 'x') + marker},
      {"a two-byte character across the limit", std::string(valueLimit - 1, 'a') + "\xc3\xa9z",
       std::string(valueLimit - 1, 'a') + marker},
      {"a four-byte character across the limit",
       std::string(valueLimit - 2, 'a') + "\xf0\x9f\x94\xa5z",
       std::string(valueLimit - 2, 'a') + marker},
      {"control bytes are escaped, then cut: the line stays as short",
       std::string(valueLimit, '\n'),
       [] {
         std::string escaped;
         // Each line feed grows to four bytes, so only a quarter of them fit.
         for (std::size_t i = 0; i < valueLimit / 4; ++i) escaped += "\\x0a";
         return escaped;
       }() +
           marker},
      {"never inside an escape", std::string(valueLimit - 2, 'a') + "\n",
       std::string(valueLimit - 2, 'a') + marker},
      {"escapes that just fit", std::string(valueLimit - 4, 'a') + "\n",
       std::string(valueLimit - 4, 'a') + "\\x0a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(value(c.given), c.want);
  }
}

TEST(logThrottled, writesTheFirstLineThenHoldsTheRestForAMinute) {
  tarnwick::log::throttled crowded;
  EXPECT_EQ(crowded.note(), 1u);
  // Relies on the loop ending within the minute the first note opened. ASSERT stops at the first
  // wrong result instead of reporting up to a thousand.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(crowded.note(), std::nullopt) << "note " << i;
}

}  // namespace
