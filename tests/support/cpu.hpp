#pragma once

#include <expected>
#include <string>

namespace tarnwick::testsupport {

// Pins the calling thread to the first CPU it may run on. A child started from that thread
// inherits it: tarnwick then has one io thread, so a handler that blocked it would show.
std::expected<void, std::string> pinToFirstUsableCpu();

}  // namespace tarnwick::testsupport
