#pragma once
// A test fixture: tarnwick on a loopback port in front of a GLPI stand-in of its own.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/standin/glpistandin.hpp"
#include "tests/support/startup.hpp"
#include "tests/support/tarnwickprocess.hpp"

namespace tarnwick::testsupport {

class standinBridge : public ::testing::Test {
 protected:
  struct setup {
    // Both ends of every connection a test opens count against this process's limit (see
    // raiseOpenFileLimit); 0 leaves the limit as it is.
    rlim_t openFiles = 0;
    std::chrono::milliseconds glpiLatency{0};
    std::vector<std::string> environment = {};  // beyond GLPI's settings
    cpus on = cpus::all;
    bool metrics = false;  // a metrics listener on a port of its own
  };

  // The stand-in, then tarnwick pointed at it; a fatal failure of the test when either does not
  // come up.
  void start(const setup& with);

  std::unique_ptr<standin::glpiStandin> glpi;
  std::optional<tarnwickProcess> bridge;  // after the stand-in, so it is stopped first
};

}  // namespace tarnwick::testsupport
