/*
 * Finds one sample in a metrics text by walking its lines and converting what follows the series
 * name.
 */
#include "tests/support/exposition.hpp"

#include <algorithm>
#include <string>

namespace tarnwick::testsupport {

std::optional<double> seriesValue(std::string_view exposition, std::string_view series) {
  std::size_t at = 0;
  while (at < exposition.size()) {
    const std::size_t end = std::min(exposition.find('\n', at), exposition.size());
    const std::string_view line = exposition.substr(at, end - at);
    // The space must follow at once, so asking for "up" passes over "up_total 3".
    if (line.starts_with(series) && line.size() > series.size() && line[series.size()] == ' ') {
      return std::stod(std::string(line.substr(series.size() + 1)));
    }
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace tarnwick::testsupport
