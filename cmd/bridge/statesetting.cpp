#include "cmd/bridge/statesetting.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "lib/log.hpp"

namespace tarnwick {

namespace {

// Closes the descriptor it holds.
struct openFile {
  int fd = -1;
  explicit openFile(int opened) : fd(opened) {}
  openFile(const openFile&) = delete;
  openFile& operator=(const openFile&) = delete;
  ~openFile() {
    if (fd >= 0) ::close(fd);
  }
};

// The errno of a failed read, or the bytes.
std::expected<std::string, int> readAll(int fd) {
  std::string bytes;
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got == 0) return bytes;
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(errno);
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
}

// As ssh does for a key: a secret others may open is still used, but said so.
std::string looseRightsWarning(std::string_view shownPath, mode_t mode) {
  const mode_t rights = mode & 07777;
  if ((rights & 077) == 0) return {};
  return fmt::format("BRIDGE_STATE_PASSWORD_FILE: {} is {} by others (mode {:04o}): chmod 600 it",
                     shownPath, (rights & 044) != 0 ? "readable" : "writable", rights);
}

}  // namespace

std::expected<statePassword, std::string> readStatePassword(const std::string& path) {
  const std::string shown = log::value(path);
  const auto refused = [&](std::string_view why) {
    return std::unexpected(fmt::format("BRIDGE_STATE_PASSWORD_FILE {}: {}", shown, why));
  };
  const auto cannotRead = [&](int error) {
    return refused(fmt::format("cannot be read: {}", std::strerror(error)));
  };
  // Non-blocking, so that a FIFO nobody writes to is refused rather than waited on.
  const openFile file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.fd < 0) return cannotRead(errno);
  struct stat facts {};
  if (::fstat(file.fd, &facts) != 0) return cannotRead(errno);
  if (S_ISDIR(facts.st_mode)) return refused("is a directory, not a file");
  if (!S_ISREG(facts.st_mode)) return refused("is not a regular file");
  auto bytes = readAll(file.fd);
  if (!bytes) return cannotRead(bytes.error());
  std::string password = std::move(*bytes);
  if (password.ends_with('\n')) password.pop_back();
  if (password.ends_with('\r')) password.pop_back();
  if (password.empty()) return refused("is empty");
  return statePassword{.password = std::move(password),
                       .warning = looseRightsWarning(shown, facts.st_mode)};
}

}  // namespace tarnwick
