#pragma once
// The command that takes GLPI's PHP or database away and brings it back.

#include <expected>
#include <string>

namespace tarnwick::realglpi {

// Runs a shell command to its end; an error carries its exit status and what it printed.
std::expected<void, std::string> runCommand(const std::string& command);

}  // namespace tarnwick::realglpi
