#pragma once
// The password file of a MariaDB state (BRIDGE_STATE_PASSWORD_FILE).

#include <expected>
#include <string>
#include <string_view>

namespace tarnwick {

struct statePassword {
  std::string password;  // the file's bytes but for their last line end
  std::string warning;   // a line to log when others than its owner may open the file; or ""
};

// BRIDGE_STATE_PASSWORD_FILE's password. The error is one line naming the setting and the file.
std::expected<statePassword, std::string> readStatePassword(const std::string& path);

}  // namespace tarnwick
