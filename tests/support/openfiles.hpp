#pragma once

#include <sys/resource.h>

#include <expected>
#include <string>

namespace tarnwick::testsupport {

// Raises this process's open-file limit, which every child started later inherits, to at least
// `needed`; the hard limit too when it is lower and the process may.
std::expected<void, std::string> raiseOpenFileLimit(rlim_t needed);

}  // namespace tarnwick::testsupport
