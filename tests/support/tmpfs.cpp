/*
 * Gives a test a disk that can run full. The static mount() creates the folder and the mount first
 * and constructs the owning object only after both succeed, so a failed attempt leaves the
 * destructor nothing to undo. path_ marks ownership: fill() and unfill() work on one file beneath
 * it, and an empty path_ means there is nothing to unmount.
 */
#include "tests/support/tmpfs.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace tarnwick::testsupport {

namespace {

constexpr std::string_view fillerName = "filler";

// Closes the descriptor on every path.
struct descriptor {
  int fd = -1;
  ~descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

tmpfsMount::tmpfsMount(std::filesystem::path at, std::size_t bytes)
    : path_(std::move(at)), bytes_(bytes) {}

// std::exchange empties the source's path_. A plain move leaves it unspecified, and both
// destructors could then unmount the same place.
tmpfsMount::tmpfsMount(tmpfsMount&& other) noexcept
    : path_(std::exchange(other.path_, {})), bytes_(other.bytes_) {}

std::expected<tmpfsMount, std::string> tmpfsMount::mount(const std::filesystem::path& at,
                                                         std::size_t bytes) {
  std::error_code ec;
  std::filesystem::create_directories(at, ec);
  if (ec) return std::unexpected(fmt::format("mkdir {}: {}", at.string(), ec.message()));
  const std::string options = fmt::format("size={},mode=0700", bytes);
  if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    return std::unexpected(fmt::format("mount tmpfs on {}: {}", at.string(), std::strerror(errno)));
  }
  return tmpfsMount(at, bytes);
}

tmpfsMount::~tmpfsMount() {
  if (!path_.empty()) ::umount2(path_.c_str(), MNT_DETACH);
}

std::expected<std::size_t, std::string> tmpfsMount::fill() {
  const std::string filler = file(std::string(fillerName));
  // O_APPEND lets a second fill() extend a filler that is already there. The result counts only
  // the bytes of the present call.
  const descriptor out{::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)};
  if (out.fd < 0) return std::unexpected(fmt::format("open {}: {}", filler, std::strerror(errno)));
  static const std::array<char, 1 << 16> zeros{};
  std::size_t written = 0;
  // Large writes first, then smaller ones for what is left at the end of the last page.
  for (const std::size_t chunk : {zeros.size(), std::size_t{4096}, std::size_t{1}}) {
    // The filesystem holds `bytes_` at most: the loop ends by then whatever the writes say.
    for (std::size_t tries = bytes_ / chunk + 2; tries > 0; --tries) {
      const ssize_t put = ::write(out.fd, zeros.data(), chunk);
      // Leaves only the inner loop, so the next smaller chunk still tries the rest.
      if (put < 0 && errno == ENOSPC) break;
      if (put < 0)
        return std::unexpected(fmt::format("write {}: {}", filler, std::strerror(errno)));
      written += static_cast<std::size_t>(put);
    }
  }
  return written;
}

void tmpfsMount::unfill() {
  std::error_code ignored;
  std::filesystem::remove(path_ / fillerName, ignored);
}

}  // namespace tarnwick::testsupport
