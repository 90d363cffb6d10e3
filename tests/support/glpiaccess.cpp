#include "tests/support/glpiaccess.hpp"

#include <fmt/format.h>

namespace tarnwick::testsupport {

standin::options standinOptions() {
  return {.appToken = std::string(standinAppToken), .userToken = std::string(standinUserToken)};
}

std::vector<std::string> glpiEnvironment(std::string_view url, std::string_view appToken,
                                         std::string_view userToken) {
  return {fmt::format("GLPI_URL={}", url), fmt::format("GLPI_APP_TOKEN={}", appToken),
          fmt::format("GLPI_USER_TOKEN={}", userToken)};
}

}  // namespace tarnwick::testsupport
