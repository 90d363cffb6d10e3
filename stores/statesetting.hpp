#pragma once
// What BRIDGE_STATE names, and the password file of a MariaDB state. A mistyped URL must never
// be taken for a file path: the path is shown in errors, and the URL may carry a password.

#include <expected>
#include <string>
#include <string_view>

namespace tarnwick {

enum class stateKind {
  memory,   // empty: records in memory only
  file,     // the path of an SQLite database file
  mariadb,  // a mariadb://USER@HOST[:PORT]/DATABASE URL
};

struct stateSetting {
  stateKind kind = stateKind::memory;
  // The path, or the URL with its scheme in lower case.
  std::string value;
};

// What the setting names. Anything shaped like a URL (a scheme, a colon and a slash), or
// starting "mariadb:" in any letter case, is a URL, and only mariadb:// ones are taken; a
// value starting or ending with a blank is refused. The error never shows the value.
std::expected<stateSetting, std::string> stateSettingOf(std::string_view setting);

// The setting as it may be logged: the password of a URL's user ("user:PASS@") shown as ***,
// in a value taken for a file path too.
std::string shownState(std::string_view text);

struct statePassword {
  std::string password;  // the file's bytes but for their last line end
  std::string warning;   // a line to log when others than its owner may open the file; or ""
};

// BRIDGE_STATE_PASSWORD_FILE's password. The error is one line naming the setting and the file.
std::expected<statePassword, std::string> readStatePassword(const std::string& path);

}  // namespace tarnwick
