/*
 * Runs a shell command through a pipe, collects what it prints, and turns its wait status into
 * success or an error text.
 */
#include "tests/realglpi/command.hpp"

#include <sys/wait.h>

#include <cstdio>
#include <memory>

#include <fmt/format.h>

namespace tarnwick::realglpi {

namespace {

struct pipeCloser {
  void operator()(FILE* f) const {
    if (f) pclose(f);
  }
};

}  // namespace

std::expected<void, std::string> runCommand(const std::string& command) {
  std::unique_ptr<FILE, pipeCloser> out(popen((command + " 2>&1").c_str(), "r"));
  if (!out) return std::unexpected("popen failed: " + command);
  std::string printed;
  char buffer[4096];
  while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, out.get())) {
    printed.append(buffer, got);
  }
  // The pointer is released first, so the deleter cannot close the pipe a second time.
  const int status = pclose(out.release());
  if (status == 0) return {};
  // A signal's death follows the shell's convention: signal 15 gives 143.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return std::unexpected(fmt::format("`{}` exited with {}: {}", command, code, printed));
}

}  // namespace tarnwick::realglpi
