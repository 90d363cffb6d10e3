#pragma once
// Request targets read the way PHP fills $_GET and PATH_INFO for GLPI.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::standin {

using formFields = std::vector<std::pair<std::string, std::string>>;

struct targetParts {
  std::string_view path;
  std::string_view query;  // without the '?'
};

targetParts splitTarget(std::string_view target);

// %XX is a byte and, when `plusIsBlank`, '+' a blank; a malformed escape stays as written, as
// PHP's urldecode leaves it.
std::string percentDecoded(std::string_view text, bool plusIsBlank);

// "a=1&b=x+y" in order; a field without '=' has an empty value.
formFields parseQuery(std::string_view query);

// The last value given for `name` (PHP keeps the last of repeated keys).
std::optional<std::string> fieldValue(const formFields& fields, std::string_view name);

// The decoded segments of `path` below `prefix`, or nothing when the path is not under it.
std::optional<std::vector<std::string>> segmentsBelow(std::string_view path,
                                                      std::string_view prefix);

bool caselessEqual(std::string_view a, std::string_view b);
bool allDigits(std::string_view text);

}  // namespace tarnwick::standin
