#pragma once
// What the fuzz targets check beyond "no crash": a broken invariant aborts, so libFuzzer keeps
// the input like any other crash.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tarnwick::fuzz {

inline void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

// The four forms of a UTF-8 sequence, by the bits of its lead byte.
struct utf8Form {
  unsigned char mask;      // the lead byte's marker bits
  unsigned char marker;    // their value
  std::size_t length;      // bytes in the sequence
  std::uint32_t smallest;  // the least code point that needs this many bytes
};
inline constexpr utf8Form utf8Forms[] = {
    {0x80, 0x00, 1, 0}, {0xE0, 0xC0, 2, 0x80}, {0xF0, 0xE0, 3, 0x800}, {0xF8, 0xF0, 4, 0x10000}};

// Whether `s` is valid UTF-8, decoded here code point by code point rather than by the service's
// own rule (lib/utf8), which is the code under test: the lead byte gives the length, the
// continuation bytes the value, and the value must need that length, lie outside the surrogates
// and not pass U+10FFFF.
inline bool validUtf8(std::string_view s) {
  for (std::size_t at = 0; at < s.size();) {
    const auto lead = static_cast<unsigned char>(s[at]);
    const utf8Form* form = nullptr;
    for (const utf8Form& f : utf8Forms) {
      if ((lead & f.mask) == f.marker) form = &f;
    }
    if (form == nullptr || s.size() - at < form->length) return false;
    std::uint32_t value = lead & static_cast<unsigned char>(~form->mask);
    for (std::size_t i = 1; i < form->length; ++i) {
      const auto next = static_cast<unsigned char>(s[at + i]);
      if ((next & 0xC0) != 0x80) return false;
      value = (value << 6) | (next & 0x3F);
    }
    if (value < form->smallest || value > 0x10FFFF) return false;
    if (value >= 0xD800 && value <= 0xDFFF) return false;
    at += form->length;
  }
  return true;
}

}  // namespace tarnwick::fuzz
