#pragma once
// A command run to its end, what it printed kept: for tarnwick's own command line, which must
// answer and exit rather than serve.

#include <chrono>
#include <expected>
#include <string>
#include <vector>

namespace tarnwick::testsupport {

struct finished {
  int status = 0;  // as a shell shows it (128 + signal)
  std::string out;
  std::string err;

  // What it printed on standard output, a line each, without their line feeds.
  std::vector<std::string> outLines() const;
  // The same for standard error.
  std::vector<std::string> errLines() const;
};

// Runs `binary` with `arguments` and exactly `environment`; an error when it has not ended
// within `patience` (it is killed then).
std::expected<finished, std::string> runToEnd(const std::string& binary,
                                              const std::vector<std::string>& arguments,
                                              const std::vector<std::string>& environment,
                                              std::chrono::milliseconds patience);

}  // namespace tarnwick::testsupport
