#include "stores/statesetting.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "lib/log.hpp"

namespace tarnwick {

namespace {

constexpr std::string_view blanks = " \t\r\n\v\f";

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// A URL's scheme as RFC 3986 has it: a letter, then letters, digits, "+", "-" and ".", then ":".
std::optional<std::string_view> schemeOf(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text.front()))) return std::nullopt;
  const auto end = std::ranges::find_if_not(
      text, [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
  if (end == text.end() || *end != ':') return std::nullopt;
  return text.substr(0, static_cast<std::size_t>(end - text.begin()));
}

std::expected<stateSetting, std::string> urlSetting(std::string_view scheme,
                                                    std::string_view afterColon) {
  if (!sameIgnoringCase(scheme, "mariadb")) {
    return std::unexpected(fmt::format(
        "BRIDGE_STATE: unknown scheme \"{}\" (use mariadb://USER@HOST/DATABASE, or a file path)",
        log::value(scheme)));
  }
  if (!afterColon.starts_with("//")) {
    return std::unexpected(
        "BRIDGE_STATE: a mariadb URL begins with mariadb:// (mariadb://USER@HOST/DATABASE)");
  }
  return stateSetting{.kind = stateKind::mariadb, .value = fmt::format("mariadb:{}", afterColon)};
}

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

std::expected<stateSetting, std::string> stateSettingOf(std::string_view setting) {
  if (setting.empty()) return stateSetting{};
  if (blanks.contains(setting.front()) || blanks.contains(setting.back())) {
    return std::unexpected(
        "BRIDGE_STATE: begins or ends with a blank (a space, a tab or a line end): write it "
        "without");
  }
  if (const auto scheme = schemeOf(setting)) {
    const std::string_view afterColon = setting.substr(scheme->size() + 1);
    if (afterColon.starts_with('/') || sameIgnoringCase(*scheme, "mariadb")) {
      return urlSetting(*scheme, afterColon);
    }
  }
  return stateSetting{.kind = stateKind::file, .value = std::string(setting)};
}

std::string shownState(std::string_view text) {
  // The user's part: after "//" when there is one, up to the last "@". A password may hold any
  // character, typed unescaped; a user name holds no "@".
  const auto slashes = text.find("//");
  const std::size_t start = slashes == std::string_view::npos ? 0 : slashes + 2;
  const auto at = text.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(text);
  const auto colon = text.find(':', start);
  if (colon > at || text.substr(start, colon - start).contains('@')) return std::string(text);
  return fmt::format("{}***{}", text.substr(0, colon + 1), text.substr(at));
}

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
