/*
 * Writes text as a double-quoted string whose control characters are visible, leaving bytes from
 * 0x80 up, and so UTF-8, as they are.
 */
#include "lib/quoted.hpp"

#include <fmt/format.h>

namespace tarnwick::http {

bool isControl(char c) {
  // Where char is signed, a UTF-8 byte would be negative and pass for a control character.
  const auto byte = static_cast<unsigned char>(c);
  return (byte < 0x20 && c != '\t') || byte == 0x7f;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (isControl(c)) {
          // Two digits even for small values: byte 1 becomes \x01.
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out + '"';
}

}  // namespace tarnwick::http
