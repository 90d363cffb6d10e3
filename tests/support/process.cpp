/*
 * Starts a child process with its standard error on a pipe, and owns both the pid and the read end
 * of that pipe. readLine() moves bytes from the pipe into pending_ and cuts lines from there,
 * while wait() polls for the exit and keeps it in status_. A set status_ means that the child has
 * been reaped, so release() must not signal a pid that the system may have given to another
 * process.
 */
#include "tests/support/process.hpp"

#include "tests/support/eventually.hpp"
#include "tests/support/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

namespace tarnwick::testsupport {

namespace {

using steady = std::chrono::steady_clock;

std::string errnoText(std::string_view call, int error) {
  return std::string(call) + ": " + std::strerror(error);
}

// An exit code of 3 stays 3, and a death by SIGKILL (9) gives 137.
int shellStatus(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return -1;
}

}  // namespace

std::expected<process, std::string> process::spawn(const std::string& binary,
                                                   const std::vector<std::string>& environment) {
  return spawn(binary, {}, environment);
}

std::expected<process, std::string> process::spawn(const std::string& binary,
                                                   const std::vector<std::string>& arguments,
                                                   const std::vector<std::string>& environment) {
  std::array<int, 2> pipeEnds{};
  // Both ends close on exec, so neither leaks into children that other threads start meanwhile.
  if (pipe2(pipeEnds.data(), O_CLOEXEC) != 0) return std::unexpected(errnoText("pipe2", errno));
  spawnActions actions;
  // dup2 clears close-on-exec on the copy, so only standard error reaches the child.
  posix_spawn_file_actions_adddup2(&actions.actions, pipeEnds[1], STDERR_FILENO);
  const auto pid = spawnChild(actions, binary, arguments, environment);
  // While this process held a write end, readLine() would not see the stream end when the child
  // exits.
  close(pipeEnds[1]);
  if (!pid) {
    close(pipeEnds[0]);
    return std::unexpected(pid.error());
  }
  return process(*pid, pipeEnds[0]);
}

process::process(process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stderr_(std::exchange(other.stderr_, -1)),
      stderrEnded_(other.stderrEnded_),
      status_(other.status_),
      pending_(std::move(other.pending_)) {}

process& process::operator=(process&& other) noexcept {
  if (this != &other) {
    // The child held so far is killed and reaped before its pid is overwritten.
    release();
    pid_ = std::exchange(other.pid_, -1);
    stderr_ = std::exchange(other.stderr_, -1);
    stderrEnded_ = other.stderrEnded_;
    status_ = other.status_;
    pending_ = std::move(other.pending_);
  }
  return *this;
}

process::~process() {
  release();
}

void process::closeStandardError() {
  if (stderr_ >= 0) close(stderr_);
  stderr_ = -1;
  // readLine() then hands out what is still in pending_ and stops, without polling.
  stderrEnded_ = true;
}

void process::release() {
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    int waitStatus = 0;
    // Without the retry, a signal arriving here would leave the killed child as a zombie.
    while (waitpid(pid_, &waitStatus, 0) < 0 && errno == EINTR) {
    }
  }
  if (stderr_ >= 0) close(stderr_);
  pid_ = -1;
  stderr_ = -1;
}

std::optional<std::string> process::readLine(std::chrono::milliseconds patience) {
  const auto deadline = steady::now() + patience;
  for (;;) {
    // Looking in the buffer first returns a line that has already arrived even when no patience is
    // left.
    if (const auto end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    if (stderrEnded_ || stderr_ < 0) {
      if (pending_.empty()) return std::nullopt;
      return std::exchange(pending_, {});
    }
    pollfd readable{.fd = stderr_, .events = POLLIN, .revents = 0};
    // Waits for the time left, so a child that writes in small pieces cannot stretch the patience.
    const int ready = poll(&readable, 1, millisecondsUntil(deadline));
    if (ready < 0 && errno == EINTR) continue;
    // On a timeout the unfinished line stays in pending_ for the next call.
    if (ready <= 0) return std::nullopt;
    std::array<char, 4096> chunk{};
    const ssize_t n = read(stderr_, chunk.data(), chunk.size());
    if (n > 0) {
      pending_.append(chunk.data(), static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      stderrEnded_ = true;
    }
  }
}

std::vector<std::string> process::readRemainingLines(std::chrono::milliseconds patience) {
  // One deadline covers all the lines, not each of them.
  const auto deadline = steady::now() + patience;
  std::vector<std::string> lines;
  while (auto line = readLine(std::chrono::milliseconds(millisecondsUntil(deadline)))) {
    lines.push_back(std::move(*line));
  }
  return lines;
}

std::optional<int> process::wait(std::chrono::milliseconds patience) {
  const auto deadline = steady::now() + patience;
  // A status already known is returned at once, since a reaped child cannot be waited for again.
  while (!status_ && pid_ > 0) {
    int waitStatus = 0;
    // Asked before the deadline is checked, so even zero patience notices a child that has exited.
    const pid_t done = waitpid(pid_, &waitStatus, WNOHANG);
    if (done == pid_) {
      status_ = shellStatus(waitStatus);
    } else if (done < 0 && errno != EINTR) {
      return std::nullopt;
    } else if (steady::now() >= deadline) {
      return std::nullopt;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return status_;
}

}  // namespace tarnwick::testsupport
