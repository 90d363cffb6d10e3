#include "tests/support/testmariadb.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

#include <fmt/format.h>

#include "lib/mariadb.hpp"

namespace tarnwick::testsupport {

namespace {

// An unset variable and an empty one look the same to callers.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The rig's plain URLs only: mariadb://USER@HOST:PORT/DATABASE.
std::optional<mariadb::connectOptions> optionsOf(const std::string& url,
                                                 const std::string& passwordFile) {
  const std::string rest = url.substr(std::string("mariadb://").size());
  const auto at = rest.find('@');
  // Searching from the @ keeps a colon in the user name from being taken for the port's. Without
  // an @, at is npos and both searches find nothing.
  const auto colon = rest.find(':', at);
  const auto slash = rest.find('/', at);
  if (at == std::string::npos || colon == std::string::npos || slash == std::string::npos) {
    return std::nullopt;
  }
  mariadb::connectOptions o;
  o.user = rest.substr(0, at);
  // With ann@db:3306/base, at is 3, colon 6 and slash 11: the host is 2 characters from 4, "db",
  // and the port 4 characters from 7, "3306".
  o.host = rest.substr(at + 1, colon - at - 1);
  o.port = static_cast<unsigned>(std::stoul(rest.substr(colon + 1, slash - colon - 1)));
  o.database = rest.substr(slash + 1);
  std::ifstream in(passwordFile);
  // The password is the file's first line, without its line feed.
  std::getline(in, o.password);
  return o;
}

}  // namespace

std::string whyNoTestMariadb() {
  if (env("TARNWICK_TEST_MARIADB").empty()) {
    return "no test MariaDB: TARNWICK_TEST_MARIADB is not set (make test-mariadb sets it)";
  }
  return "";
}

std::optional<testMariadb> freshTestMariadb() {
  const std::string base = env("TARNWICK_TEST_MARIADB");
  const std::string passwordFile = env("TARNWICK_TEST_MARIADB_PASSWORD_FILE");
  auto options = optionsOf(base, passwordFile);
  if (!options) {
    ADD_FAILURE() << "TARNWICK_TEST_MARIADB is not mariadb://USER@HOST:PORT/DATABASE: " << base;
    return std::nullopt;
  }
  std::random_device entropy;
  // Made of hex digits only, so it may be written into the statement as it is.
  const std::string name = fmt::format("{}_{:08x}{:08x}", options->database, entropy(), entropy());
  auto db = mariadb::connection::open(*options);
  if (!db) {
    ADD_FAILURE() << "connecting to the test MariaDB: " << db.error().text;
    return std::nullopt;
  }
  if (auto made = db->execute(fmt::format("CREATE DATABASE `{}`", name)); !made) {
    ADD_FAILURE() << "making database " << name << ": " << made.error().text;
    return std::nullopt;
  }
  // The new name replaces what follows the last slash: a URL ending in /base now ends in /base_
  // and the 16 digits.
  return testMariadb{.url = base.substr(0, base.rfind('/') + 1) + name,
                     .passwordFile = passwordFile,
                     .ctl = env("TARNWICK_TEST_MARIADB_CTL")};
}

std::expected<std::size_t, std::string> resetConnections(const testMariadb& db) {
  auto options = optionsOf(db.url, db.passwordFile);
  if (!options) return std::unexpected("not mariadb://USER@HOST:PORT/DATABASE: " + db.url);
  auto admin = mariadb::connection::open(*options);
  if (!admin) return std::unexpected("connecting: " + admin.error().text);
  // A user sees and may end the connections of its own account.
  auto others = admin->prepare(
      "SELECT ID FROM information_schema.PROCESSLIST WHERE DB = DATABASE() AND ID <> "
      "CONNECTION_ID()");
  if (!others) return std::unexpected("listing connections: " + others.error().text);
  auto ids = others->query();
  if (!ids) return std::unexpected("listing connections: " + ids.error().text);
  std::size_t ended = 0;
  for (const mariadb::row& id : *ids) {
    // One that ended by itself meanwhile is no failure.
    if (admin->execute(fmt::format("KILL CONNECTION {}", id.integer(0)))) ++ended;
  }
  return ended;
}

}  // namespace tarnwick::testsupport
