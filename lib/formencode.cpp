/*
 * Builds form-encoded text: encode sorts its own copy of the pairs and joins them, passing keys
 * and values through escape so that a literal & or = in them cannot pass for a separator.
 */
#include "lib/formencode.hpp"

#include <algorithm>

namespace tarnwick::form {

std::string escape(std::string_view text) {
  constexpr std::string_view hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
        (byte >= '0' && byte <= '9') || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // The high four bits give the first digit, the low four the second: a slash, byte 0x2F,
      // becomes %2F.
      out.push_back(hex[byte >> 4]);
      out.push_back(hex[byte & 0x0F]);
    }
  }
  return out;
}

std::string encode(std::vector<std::pair<std::string, std::string>> pairs) {
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += escape(key);
    out.push_back('=');
    out += escape(value);
  }
  return out;
}

}  // namespace tarnwick::form
