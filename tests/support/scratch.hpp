#pragma once
// A folder of a test's own under the temporary folder, removed with everything in it.

#include <filesystem>
#include <string>

namespace tarnwick::testsupport {

class scratchFolder {
 public:
  scratchFolder();
  ~scratchFolder();
  scratchFolder(const scratchFolder&) = delete;
  scratchFolder& operator=(const scratchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // A file name inside it.
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  // A file inside it holding `text`; its name.
  std::string write(const std::string& name, const std::string& text) const;

 private:
  std::filesystem::path path_;
};

}  // namespace tarnwick::testsupport
