#pragma once
// A child process started with arguments, for servers a test speaks to over a socket and never
// reads: its standard input reads /dev/null, its output goes where the test's goes, and it
// never outlives the test (the destructor kills and reaps it).

#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

namespace tarnwick::testsupport {

class argvProcess {
 public:
  // Starts `binary` with `arguments` after its name and exactly `environment` ("NAME=value").
  static std::expected<argvProcess, std::string> spawn(const std::string& binary,
                                                       const std::vector<std::string>& arguments,
                                                       const std::vector<std::string>& environment);

  argvProcess(argvProcess&& other) noexcept;
  argvProcess& operator=(argvProcess&& other) noexcept;
  argvProcess(const argvProcess&) = delete;
  argvProcess& operator=(const argvProcess&) = delete;
  ~argvProcess();

  pid_t pid() const { return pid_; }

  // True once the process has ended; it is reaped then.
  bool exited();

 private:
  explicit argvProcess(pid_t pid) : pid_(pid) {}
  void release();

  pid_t pid_ = -1;
};

}  // namespace tarnwick::testsupport
