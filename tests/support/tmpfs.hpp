#pragma once
// A tmpfs of a few megabytes mounted for one test, and a filler file that takes every byte left
// on it: a write there then fails with ENOSPC, as on a full disk, until the filler is removed.
// Mounting needs root (CAP_SYS_ADMIN); without it the error says so.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace tarnwick::testsupport {

class tmpfsMount {
 public:
  // A tmpfs of `bytes` at `at`, a folder made when missing.
  static std::expected<tmpfsMount, std::string> mount(const std::filesystem::path& at,
                                                      std::size_t bytes);

  tmpfsMount(tmpfsMount&& other) noexcept;
  tmpfsMount& operator=(tmpfsMount&&) = delete;
  tmpfsMount(const tmpfsMount&) = delete;
  tmpfsMount& operator=(const tmpfsMount&) = delete;
  // Unmounts lazily: a process that still holds a file there does not keep the mount.
  ~tmpfsMount();

  std::string file(const std::string& name) const { return (path_ / name).string(); }

  // Writes the filler until no byte is left; how many bytes it took.
  std::expected<std::size_t, std::string> fill();
  // Removes the filler: its space is free again.
  void unfill();

 private:
  explicit tmpfsMount(std::filesystem::path at, std::size_t bytes);

  std::filesystem::path path_;  // empty once moved from
  std::size_t bytes_ = 0;
};

}  // namespace tarnwick::testsupport
