#pragma once
// A small ext4 file system in an image file, mounted on a loop device for one test, that can be
// frozen as `fsfreeze` freezes one: every write to it then waits until it is thawed. Needs root
// (CAP_SYS_ADMIN), loop devices and mkfs.ext4; without them the error says which was missing.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace tarnwick::testsupport {

class freezableMount {
 public:
  // A file system of `bytes` at `at`, a folder made when missing; its image beside it.
  static std::expected<freezableMount, std::string> mount(const std::filesystem::path& at,
                                                          std::size_t bytes);

  freezableMount(freezableMount&& other) noexcept;
  freezableMount& operator=(freezableMount&&) = delete;
  freezableMount(const freezableMount&) = delete;
  freezableMount& operator=(const freezableMount&) = delete;
  // Thaws it, then unmounts it lazily: a process that still holds a file there does not keep it.
  ~freezableMount();

  std::string file(const std::string& name) const { return (path_ / name).string(); }

  std::expected<void, std::string> freeze();
  std::expected<void, std::string> thaw();

 private:
  explicit freezableMount(std::filesystem::path at) : path_(std::move(at)) {}

  std::filesystem::path path_;  // empty once moved from
  bool frozen_ = false;
};

}  // namespace tarnwick::testsupport
