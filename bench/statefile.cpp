// The state file as tarnwick leaves it, and the disk it lives on. `statefile` checkpoints a file
// no tarnwick holds any more and says what it holds and how many bytes each record takes.
// `syncs` times the disk's flushes the way a commit makes them: a 4 KiB write over a page of a
// preallocated file, then fdatasync.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "bench/loopback.hpp"
#include "bench/tool.hpp"
#include "lib/sqlite.hpp"

namespace tarnwick::bench {

namespace {

constexpr std::size_t syncPage = 4096;
constexpr std::size_t syncFilePages = 256;

std::uintmax_t sizeOr0(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

std::expected<std::int64_t, std::string> integerOf(sqlite::database& db, std::string_view sql) {
  auto value = db.integer(sql);
  if (!value) return std::unexpected(fmt::format("{}: {}", sql, value.error()));
  return *value;
}

// The descriptor of a file made for the run and removed when it ends.
struct scratchFile {
  std::string path;
  int fd = -1;
  ~scratchFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

std::expected<void, std::string> stateFile(const flags& given) {
  const auto path = given.text("state");
  if (!path) return std::unexpected(path.error());
  if (!std::filesystem::exists(*path)) return std::unexpected(fmt::format("no file {}", *path));
  auto db = sqlite::database::open(*path);
  if (!db) return std::unexpected(db.error());
  // What the WAL holds goes into the database file, and the WAL is emptied.
  if (auto done = db->execute("PRAGMA wal_checkpoint(TRUNCATE)"); !done) {
    return std::unexpected("checkpoint: " + done.error());
  }
  const std::pair<std::string_view, std::string_view> queries[] = {
      {"records", "SELECT count(*) FROM monitors"},
      {"records_with_work",
       "SELECT count(*) FROM monitors WHERE wants_ticket = 1 OR recovery_ticket IS NOT NULL"},
      {"page_size", "PRAGMA page_size"},
      {"page_count", "PRAGMA page_count"},
      {"freelist_count", "PRAGMA freelist_count"},
      {"table_pages", "SELECT count(*) FROM dbstat WHERE name = 'monitors'"},
      {"table_payload_bytes", "SELECT sum(payload) FROM dbstat WHERE name = 'monitors'"},
      {"event_bytes_mean", "SELECT CAST(avg(length(event)) AS INTEGER) FROM monitors"},
      {"last_error_bytes_mean", "SELECT CAST(avg(length(last_error)) AS INTEGER) FROM monitors"},
  };
  std::map<std::string_view, std::int64_t> got;
  for (const auto& [name, sql] : queries) {
    auto value = integerOf(*db, sql);
    if (!value) return std::unexpected(value.error());
    got[name] = *value;
    fmt::print("{}={}\n", name, *value);
  }
  fmt::print("db_file_bytes={}\nwal_file_bytes={}\n", sizeOr0(*path), sizeOr0(*path + "-wal"));
  const std::int64_t bytes = got["page_count"] * got["page_size"];
  fmt::print("database_bytes={}\n", bytes);
  if (got["records"] > 0) {
    fmt::print("bytes_per_record={:.0f}\n",
               static_cast<double>(bytes) / static_cast<double>(got["records"]));
  }
  return {};
}

std::expected<void, std::string> syncs(const flags& given) {
  const auto dir = given.text("dir");
  const auto count = given.numberOr("count", 200);
  if (!dir || !count) return std::unexpected(!dir ? dir.error() : count.error());
  scratchFile file;
  file.path = (std::filesystem::path(*dir) / fmt::format("syncs-{}.tmp", ::getpid())).string();
  file.fd = ::open(file.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (file.fd < 0) return std::unexpected(fmt::format("{}: {}", file.path, std::strerror(errno)));
  std::array<char, syncPage> page{};
  // Written and flushed once, so the timed writes change no size and allocate nothing.
  for (std::size_t i = 0; i < syncFilePages; ++i) {
    if (::pwrite(file.fd, page.data(), page.size(), static_cast<off_t>(i * syncPage)) < 0) {
      return std::unexpected(fmt::format("write: {}", std::strerror(errno)));
    }
  }
  if (::fsync(file.fd) != 0) return std::unexpected(fmt::format("fsync: {}", std::strerror(errno)));
  std::vector<double> micros;
  for (long long i = 0; i < std::max(1LL, *count); ++i) {
    page[0] = static_cast<char>(i);
    const auto at = static_cast<off_t>(static_cast<std::size_t>(i) % syncFilePages * syncPage);
    const std::int64_t start = monotonicNanos();
    if (::pwrite(file.fd, page.data(), page.size(), at) < 0 || ::fdatasync(file.fd) != 0) {
      return std::unexpected(fmt::format("write and fdatasync: {}", std::strerror(errno)));
    }
    micros.push_back(secondsBetween(start, monotonicNanos()) * 1e6);
  }
  std::ranges::sort(micros);
  fmt::print("sync_median_us={:.0f}\nsync_p99_us={:.0f}\n", micros[micros.size() / 2],
             micros[micros.size() * 99 / 100]);
  return {};
}

}  // namespace tarnwick::bench
