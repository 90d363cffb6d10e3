#include "tests/support/runtoend.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include "tests/support/spawn.hpp"

namespace tarnwick::testsupport {

namespace {

// A file in the temporary folder, removed with its owner.
struct scratchFile {
  std::string path;
  int fd = -1;
  scratchFile() {
    std::string pattern = "/tmp/tarnwick-output.XXXXXX";
    // mkstemp writes the real name over the X's in place, so the path is copied only afterwards.
    fd = mkstemp(pattern.data());
    path = pattern;
  }
  ~scratchFile() {
    if (fd >= 0) close(fd);
    unlink(path.c_str());
  }
  scratchFile(const scratchFile&) = delete;
  scratchFile& operator=(const scratchFile&) = delete;

  std::string contents() const {
    // Opening the file anew by name starts at its first byte, whatever offset the child left on
    // the shared descriptor.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
  }
};

std::vector<std::string> linesOf(std::string_view text) {
  std::vector<std::string> lines;
  for (std::string_view rest = text; !rest.empty();) {
    const auto cut = rest.find('\n');
    lines.emplace_back(rest.substr(0, cut));
    rest = cut == rest.npos ? std::string_view() : rest.substr(cut + 1);
  }
  return lines;
}

}  // namespace

std::vector<std::string> finished::outLines() const {
  return linesOf(out);
}

std::vector<std::string> finished::errLines() const {
  return linesOf(err);
}

std::expected<finished, std::string> runToEnd(const std::string& binary,
                                              const std::vector<std::string>& arguments,
                                              const std::vector<std::string>& environment,
                                              std::chrono::milliseconds patience) {
  scratchFile out;
  scratchFile err;
  if (out.fd < 0 || err.fd < 0) return std::unexpected(std::string("mkstemp failed"));
  spawnActions actions;
  posix_spawn_file_actions_adddup2(&actions.actions, out.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions.actions, err.fd, STDERR_FILENO);
  auto pid = spawnChild(actions, binary, arguments, environment);
  if (!pid) return std::unexpected(pid.error());
  const auto deadline = std::chrono::steady_clock::now() + patience;
  int status = 0;
  for (;;) {
    const pid_t ended = waitpid(*pid, &status, WNOHANG);
    if (ended == *pid) break;
    if (ended < 0) return std::unexpected(std::string("waitpid: ") + std::strerror(errno));
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(*pid, SIGKILL);
      // Reaps the killed child, so that no zombie stays and its writing is over before err is
      // read.
      waitpid(*pid, &status, 0);
      return std::unexpected(binary + " was still running after its time: " + err.contents());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // An exit with 3 gives 3; an end by SIGKILL, signal 9, gives 128 + 9 = 137.
  return finished{.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
                  .out = out.contents(),
                  .err = err.contents()};
}

}  // namespace tarnwick::testsupport
