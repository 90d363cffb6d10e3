/*
 * Holds one child process through its pid: a positive pid_ is a child still to be reaped, and -1
 * means nothing is owned. Moving hands the pid over and leaves -1 behind, so two objects don't
 * kill or reap the same child.
 */
#include "tests/support/argvprocess.hpp"

#include "tests/support/spawn.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tarnwick::testsupport {

std::expected<argvProcess, std::string> argvProcess::spawn(
    const std::string& binary, const std::vector<std::string>& arguments,
    const std::vector<std::string>& environment) {
  spawnActions actions;
  const auto pid = spawnChild(actions, binary, arguments, environment);
  if (!pid) return std::unexpected(pid.error());
  return argvProcess(*pid);
}

argvProcess::argvProcess(argvProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

argvProcess& argvProcess::operator=(argvProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far is killed and reaped first, or its pid would be lost.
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
