#pragma once
// A child process for tests: started with an exact environment, its standard error read line
// by line, and never outliving the test (the destructor kills and reaps it).

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::testsupport {

class process {
 public:
  // Starts `binary` with exactly `environment` ("NAME=value" each): standard input reads
  // /dev/null, standard output is the test's, standard error goes to a pipe read below.
  static std::expected<process, std::string> spawn(const std::string& binary,
                                                   const std::vector<std::string>& environment);
  // The same with `arguments` after the binary's name.
  static std::expected<process, std::string> spawn(const std::string& binary,
                                                   const std::vector<std::string>& arguments,
                                                   const std::vector<std::string>& environment);

  process(process&& other) noexcept;
  process& operator=(process&& other) noexcept;
  process(const process&) = delete;
  process& operator=(const process&) = delete;
  ~process();

  // The next line of standard error without its line feed; nothing when none is complete
  // within `patience` or the stream has ended (a last unterminated line is still returned).
  std::optional<std::string> readLine(std::chrono::milliseconds patience);

  // Every line still to come, until standard error closes or `patience` runs out.
  std::vector<std::string> readRemainingLines(std::chrono::milliseconds patience);

  // The exit status as a shell shows it (128 + signal for a killed process); nothing when the
  // process is still running after `patience`.
  std::optional<int> wait(std::chrono::milliseconds patience);

  pid_t pid() const { return pid_; }

  // Whether standard error has ended (or is closed here): readLine has nothing more to wait for.
  bool standardErrorEnded() const { return stderrEnded_ || stderr_ < 0; }

  // Stops reading standard error and closes this end of its pipe, as a log reader that has
  // gone would: the child's next write to it fails.
  void closeStandardError();

 private:
  process(pid_t pid, int stderrPipe) : pid_(pid), stderr_(stderrPipe) {}
  void release();

  pid_t pid_ = -1;
  int stderr_ = -1;
  bool stderrEnded_ = false;
  std::optional<int> status_;
  std::string pending_;
};

}  // namespace tarnwick::testsupport
