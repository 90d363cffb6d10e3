#pragma once
// What each kind of record store does: the interface recordStore forwards to, and how each
// kind is opened. Only the store's own files use it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/store.hpp"
#include "stores/rowcodec.hpp"

namespace tarnwick {

class storeBackend {
 public:
  virtual ~storeBackend() = default;

  virtual bool durable() const = 0;
  virtual bool shared() const = 0;
  // The file the store was opened on is no longer there (removed, or another in its place):
  // writes fail until the file made anew holds every record again.
  virtual bool fileGone() const { return false; }
  // Whether the file was made anew since the last ask, so that every record is to be written.
  virtual bool takeMadeAnew() { return false; }
  virtual std::expected<std::vector<monitorRecord>, std::string> loadAll() = 0;
  virtual std::expected<void, std::string> write(const std::vector<recordWrite>& batch) = 0;
  virtual std::expected<void, std::string> probe() = 0;

  virtual std::expected<std::vector<monitorRecord>, std::string> leaseDue(
      const leaseRequest& request) = 0;
  virtual std::expected<std::vector<std::string>, std::string> renewLeases(
      const std::vector<std::string>& monitors, std::chrono::milliseconds leaseFor,
      wallClock::time_point now) = 0;
  virtual std::expected<void, std::string> release(const std::string& monitor) = 0;
  // Where the book does not hold every record, it cannot let them go itself.
  virtual std::expected<void, std::string> forgetIdle(wallClock::time_point) { return {}; }
  virtual std::expected<std::optional<monitorRecord>, std::string> read(
      const std::string& monitor) = 0;
  virtual std::expected<monitorRecord, std::string> update(const std::string& monitor,
                                                           const recordChange& change,
                                                           wallClock::time_point now) = 0;
  virtual std::expected<std::optional<monitorRecord>, std::string> updateLeased(
      const std::string& monitor, const recordChange& change, wallClock::time_point now,
      std::chrono::milliseconds leaseFor) = 0;
  // One change after another, each in a transaction of its own, stopping at the first that
  // fails: a store that one tarnwick alone uses is written in batches, not through this.
  virtual std::expected<std::vector<monitorRecord>, std::string> updateAll(
      std::span<const recordUpdate> changes, wallClock::time_point now) {
    std::vector<monitorRecord> out;
    out.reserve(changes.size());
    for (const recordUpdate& u : changes) {
      auto changed = update(u.monitor, u.change, now);
      if (!changed) return std::unexpected(changed.error());
      out.push_back(std::move(*changed));
    }
    return out;
  }
};

std::unique_ptr<storeBackend> memoryBackend();
std::expected<std::unique_ptr<storeBackend>, std::string> sqliteBackend(const std::string& path);
// `url` is a mariadb:// state setting.
std::expected<std::unique_ptr<storeBackend>, std::string> mariadbBackend(
    const std::string& url, const storeOptions& options);

// A monitor's record before any event.
inline monitorRecord freshRecord(const std::string& monitor) {
  monitorRecord r;
  r.monitor = monitor;
  return r;
}

}  // namespace tarnwick
