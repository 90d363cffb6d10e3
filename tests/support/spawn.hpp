#pragma once
// What starting a child process with posix_spawn needs, for the process helpers.

#include <spawn.h>
#include <sys/types.h>

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick::testsupport {

struct spawnActions {
  posix_spawn_file_actions_t actions{};
  spawnActions() { posix_spawn_file_actions_init(&actions); }
  ~spawnActions() { posix_spawn_file_actions_destroy(&actions); }
  spawnActions(const spawnActions&) = delete;
  spawnActions& operator=(const spawnActions&) = delete;
};

// posix_spawn wants mutable C strings; these live as long as the list.
struct cStrings {
  std::vector<std::string> owned;
  std::vector<char*> pointers;
  explicit cStrings(std::vector<std::string> items) : owned(std::move(items)) {
    for (std::string& s : owned) pointers.push_back(s.data());
    pointers.push_back(nullptr);
  }
};

// Starts `binary` with `arguments` after its name, exactly `environment` ("NAME=value") and
// standard input reading /dev/null, with the file actions set so far; its pid.
std::expected<pid_t, std::string> spawnChild(spawnActions& actions, const std::string& binary,
                                             const std::vector<std::string>& arguments,
                                             const std::vector<std::string>& environment);

}  // namespace tarnwick::testsupport
