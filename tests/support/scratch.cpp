/*
 * Makes a uniquely named directory, writes files into it and deletes the whole tree with its
 * owner.
 */
#include "tests/support/scratch.hpp"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

namespace tarnwick::testsupport {

scratchFolder::scratchFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tarnwick-test.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

scratchFolder::~scratchFolder() {
  // With an error_code, a failed removal is not thrown; a throw out of a destructor would end the
  // program.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string scratchFolder::write(const std::string& name, const std::string& text) const {
  const std::string path = file(name);
  std::ofstream out(path, std::ios::binary);
  out << text;
  // Flushing brings out a write error while it can still be thrown.
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
  return path;
}

}  // namespace tarnwick::testsupport
