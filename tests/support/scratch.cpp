#include "tests/support/scratch.hpp"

#include <stdlib.h>

#include <stdexcept>

namespace tarnwick::testsupport {

scratchFolder::scratchFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tarnwick-test.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

scratchFolder::~scratchFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace tarnwick::testsupport
