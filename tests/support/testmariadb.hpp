#pragma once
// The MariaDB the store tests may use: TARNWICK_TEST_MARIADB (a mariadb:// setting) and
// TARNWICK_TEST_MARIADB_PASSWORD_FILE, as scripts/mariadb-rig sets them. Each case gets a
// database of its own, named after the given one, so that cases run side by side never meet.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

namespace tarnwick::testsupport {

struct testMariadb {
  std::string url;  // a fresh, empty database
  std::string passwordFile;
  std::string ctl;  // TARNWICK_TEST_MARIADB_CTL: "CTL stop" and "CTL start" the server; "": none
};

// Why there is none to use: "" when there is.
std::string whyNoTestMariadb();
// A fresh database on the test server; fails the calling test when one cannot be made.
std::optional<testMariadb> freshTestMariadb();
// Ends every other connection to the database, as a failover or a restarted proxy in front of
// the server would; how many it ended.
std::expected<std::size_t, std::string> resetConnections(const testMariadb& db);

}  // namespace tarnwick::testsupport
