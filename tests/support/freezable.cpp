#include "tests/support/freezable.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <utility>

#include <fmt/format.h>

#include "tests/support/runtoend.hpp"

namespace tarnwick::testsupport {

namespace {

using namespace std::chrono_literals;

std::expected<void, std::string> run(const std::string& binary,
                                     const std::vector<std::string>& arguments) {
  auto done = runToEnd(binary, arguments, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, 60s);
  if (!done) return std::unexpected(fmt::format("{}: {}", binary, done.error()));
  if (done->status != 0) {
    return std::unexpected(fmt::format("{} exited {}: {}", binary, done->status, done->err));
  }
  return {};
}

// FIFREEZE and FITHAW are asked of the mounted folder itself.
std::expected<void, std::string> ask(const std::filesystem::path& at, unsigned long request,
                                     std::string_view what) {
  const int fd = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("open {}: {}", at.string(), std::strerror(errno)));
  const int done = ::ioctl(fd, request, 0);
  const int error = errno;
  ::close(fd);
  if (done != 0) {
    return std::unexpected(fmt::format("{} {}: {}", what, at.string(), std::strerror(error)));
  }
  return {};
}

}  // namespace

std::expected<freezableMount, std::string> freezableMount::mount(const std::filesystem::path& at,
                                                                 std::size_t bytes) {
  if (::geteuid() != 0) return std::unexpected("mounting a file system needs root");
  std::error_code ec;
  std::filesystem::create_directories(at, ec);
  if (ec) return std::unexpected(fmt::format("mkdir {}: {}", at.string(), ec.message()));
  const std::string image = at.string() + ".img";
  {
    std::ofstream out(image, std::ios::binary);
    out.seekp(static_cast<std::streamoff>(bytes) - 1);
    out.put('\0');
    if (!out) return std::unexpected(fmt::format("writing {}", image));
  }
  if (auto made = run("/usr/sbin/mkfs.ext4", {"-q", "-F", image}); !made) {
    return std::unexpected(made.error());
  }
  if (auto mounted = run("/usr/bin/mount", {"-o", "loop", image, at.string()}); !mounted) {
    return std::unexpected(mounted.error());
  }
  return freezableMount(at);
}

freezableMount::freezableMount(freezableMount&& other) noexcept
    : path_(std::exchange(other.path_, {})), frozen_(std::exchange(other.frozen_, false)) {}

freezableMount::~freezableMount() {
  if (path_.empty()) return;
  if (frozen_) (void)thaw();
  ::umount2(path_.c_str(), MNT_DETACH);
}

std::expected<void, std::string> freezableMount::freeze() {
  auto done = ask(path_, FIFREEZE, "freeze");
  if (done) frozen_ = true;
  return done;
}

std::expected<void, std::string> freezableMount::thaw() {
  auto done = ask(path_, FITHAW, "thaw");
  if (done) frozen_ = false;
  return done;
}

}  // namespace tarnwick::testsupport
