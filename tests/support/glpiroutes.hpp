#pragma once

#include <string>
#include <vector>

#include "tests/standin/glpistandin.hpp"

namespace tarnwick::testsupport {

// What the stand-in was asked, in order: "METHOD /path" below /apirest.php, query cut off.
std::vector<std::string> routesIn(const standin::glpiStandin& glpi);

}  // namespace tarnwick::testsupport
