#pragma once
// How tarnwick reaches a GLPI: its settings, and the tokens the stand-in takes.

#include <string>
#include <string_view>
#include <vector>

#include "tests/standin/glpistandin.hpp"

namespace tarnwick::testsupport {

inline constexpr std::string_view standinAppToken = "app-secret";
inline constexpr std::string_view standinUserToken = "user-secret";

// A GLPI address where nothing listens: a privileged port, so no test can take it meanwhile.
inline constexpr std::string_view unreachableGlpi = "http://127.0.0.1:1/apirest.php";

// A stand-in that takes the tokens glpiEnvironment() gives by default.
standin::options standinOptions();

// GLPI_URL, GLPI_APP_TOKEN and GLPI_USER_TOKEN for tarnwick's environment.
std::vector<std::string> glpiEnvironment(std::string_view url,
                                         std::string_view appToken = standinAppToken,
                                         std::string_view userToken = standinUserToken);

}  // namespace tarnwick::testsupport
