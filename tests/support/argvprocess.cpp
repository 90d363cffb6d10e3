#include "tests/support/argvprocess.hpp"

#include "tests/support/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tarnwick::testsupport {

std::expected<argvProcess, std::string> argvProcess::spawn(
    const std::string& binary, const std::vector<std::string>& arguments,
    const std::vector<std::string>& environment) {
  spawnActions actions;
  posix_spawn_file_actions_addopen(&actions.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> words{binary};
  words.insert(words.end(), arguments.begin(), arguments.end());
  cStrings argv(std::move(words));
  cStrings envp(environment);
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, binary.c_str(), &actions.actions, nullptr,
                                 argv.pointers.data(), envp.pointers.data());
  if (failed != 0) {
    return std::unexpected("posix_spawn " + binary + ": " + std::strerror(failed));
  }
  return argvProcess(pid);
}

argvProcess::argvProcess(argvProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

argvProcess& argvProcess::operator=(argvProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

argvProcess::~argvProcess() {
  release();
}

bool argvProcess::exited() {
  if (pid_ <= 0) return true;
  int waitStatus = 0;
  if (waitpid(pid_, &waitStatus, WNOHANG) != pid_) return false;
  pid_ = -1;
  return true;
}

void argvProcess::release() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int waitStatus = 0;
  while (waitpid(pid_, &waitStatus, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace tarnwick::testsupport
