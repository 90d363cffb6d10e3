#include "tests/support/standinbridge.hpp"

#include "tests/support/glpiaccess.hpp"
#include "tests/support/openfiles.hpp"

namespace tarnwick::testsupport {

void standinBridge::start(const setup& with) {
  if (with.openFiles > 0) {
    const auto raised = raiseOpenFileLimit(with.openFiles);
    // A failed ASSERT_TRUE returns from this function alone; the test body goes on unless it
    // checks for a fatal failure.
    ASSERT_TRUE(raised) << raised.error();
  }
  standin::options options = standinOptions();
  options.latency = with.glpiLatency;
  glpi = std::make_unique<standin::glpiStandin>(options);
  auto environment = glpiEnvironment(glpi->baseURL());
  environment.insert(environment.end(), with.environment.begin(), with.environment.end());
  auto started = tarnwickProcess::start(environment, {.on = with.on, .metrics = with.metrics});
  ASSERT_TRUE(started) << started.error();
  bridge.emplace(std::move(*started));
}

}  // namespace tarnwick::testsupport
