#include "tests/support/glpiroutes.hpp"

#include <string_view>

namespace tarnwick::testsupport {

std::vector<std::string> routesIn(const standin::glpiStandin& glpi) {
  constexpr std::string_view api = "/apirest.php";
  std::vector<std::string> out;
  for (const standin::recordedRequest& r : glpi.requests()) {
    std::string path = r.target.substr(0, r.target.find('?'));
    // A GET of "/apirest.php/Ticket?x=1" comes out as "GET /Ticket"; other paths stay whole.
    if (path.starts_with(api)) path.erase(0, api.size());
    out.push_back(r.method + " " + path);
  }
  return out;
}

}  // namespace tarnwick::testsupport
