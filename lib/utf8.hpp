#pragma once

#include <cstddef>
#include <string_view>

namespace tarnwick::utf8 {

inline constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed UTF-8 sequence that starts `s` (not empty), 0 when there is none:
// overlong forms, encoded surrogates, code points above U+10FFFF, stray continuation bytes and
// truncated sequences all count as none, so callers treat them one byte at a time.
std::size_t wellFormedLength(std::string_view s);

}  // namespace tarnwick::utf8
