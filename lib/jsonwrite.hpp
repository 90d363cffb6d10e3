#pragma once
// Writes the small JSON request bodies tarnwick sends, byte for byte as its peers expect them:
// compact, object members in ascending byte order of their names, integers in plain decimal,
// and texts escaped so they are safe inside HTML too (<, > and & as \u003c, \u003e, \u0026),
// with U+2028 and U+2029 escaped and each byte that is not valid UTF-8 written as \ufffd.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tarnwick::json {

struct value;
using object = std::vector<std::pair<std::string, value>>;
// Elements in the order given.
struct array {
  std::vector<value> elements;
};

struct value {
  std::variant<std::int64_t, std::string, object, array> v;

  value(std::int64_t i) : v(i) {}
  value(int i) : v(std::int64_t{i}) {}
  value(std::string s) : v(std::move(s)) {}
  value(const char* s) : v(std::string(s)) {}
  value(object o) : v(std::move(o)) {}
  value(array a) : v(std::move(a)) {}
};

std::string encode(const value& v);

}  // namespace tarnwick::json
