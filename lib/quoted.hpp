#pragma once
// Values in error texts, quoted as Go's %q does, so that a stray control character shows.

#include <string>
#include <string_view>

namespace tarnwick::http {

// Bytes below 0x20 but tab, and DEL: written as escapes here, and allowed in no header value.
bool isControl(char c);

// The text in double quotes, with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view text);

}  // namespace tarnwick::http
