/*
 * Starts a child with posix_spawn, giving it an empty standard input and turning the argument and
 * environment lists into null-terminated pointer arrays.
 */
#include "tests/support/spawn.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace tarnwick::testsupport {

std::expected<pid_t, std::string> spawnChild(spawnActions& actions, const std::string& binary,
                                             const std::vector<std::string>& arguments,
                                             const std::vector<std::string>& environment) {
  // Runs after the caller's own actions, as file actions are carried out in the order they were
  // added.
  posix_spawn_file_actions_addopen(&actions.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> words{binary};
  words.insert(words.end(), arguments.begin(), arguments.end());
  cStrings argv(std::move(words));
  cStrings envp(environment);
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, binary.c_str(), &actions.actions, nullptr,
                                 argv.pointers.data(), envp.pointers.data());
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (failed != 0) {
    return std::unexpected("posix_spawn " + binary + ": " + std::strerror(failed));
  }
  return pid;
}

}  // namespace tarnwick::testsupport
