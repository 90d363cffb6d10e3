#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::form {

// Escapes a key or value of a URL query: letters, digits and - _ . ~ stay, a blank becomes +,
// every other byte %XX with upper-case hex digits.
std::string escape(std::string_view text);

// "k1=v1&k2=v2" with the pairs in ascending byte order of their keys (stable for equal keys).
std::string encode(std::vector<std::pair<std::string, std::string>> pairs);

}  // namespace tarnwick::form
