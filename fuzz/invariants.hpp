#pragma once
// What the fuzz targets check beyond "no crash": a broken invariant aborts, so the engine keeps
// the input like any other crash.

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "lib/utf8.hpp"

namespace tarnwick::fuzz {

inline void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

inline bool validUtf8(std::string_view s) {
  while (!s.empty()) {
    const std::size_t n = utf8::wellFormedLength(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

}  // namespace tarnwick::fuzz
