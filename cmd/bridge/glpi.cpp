#include "cmd/bridge/glpi.hpp"

#include <cstdlib>

namespace tarnwick {

namespace {
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}
}  // namespace

glpiClient newGLPI() {
  glpiClient c;
  c.baseURL = env("GLPI_URL");
  c.appToken = env("GLPI_APP_TOKEN");
  c.userToken = env("GLPI_USER_TOKEN");
  c.insecure = env("GLPI_INSECURE") == "1";
  return c;
}

}  // namespace tarnwick
