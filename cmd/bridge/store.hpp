#pragma once
// Where the monitor records are kept: in memory only (BRIDGE_STATE unset), or in an SQLite
// database file (BRIDGE_STATE=PATH), written in the WAL journal with a full sync on every
// commit, so that what a commit returned for survives a crash of tarnwick or of the machine.
// One tarnwick at a time holds the file.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/bridge/record.hpp"
#include "lib/sqlite.hpp"

namespace tarnwick {

// A record to write whole, or, without one, the monitor whose record is to go.
struct recordWrite {
  std::string monitor;
  std::optional<monitorRecord> record;
  std::string event;  // the record's last event as storedEvent makes it, when already made
};

class recordStore {
 public:
  // "" keeps the records in memory; anything else is the path of the database file, created
  // (mode 0600) when missing and brought to the current schema.
  static std::expected<recordStore, std::string> open(const std::string& setting);

  // Whether what is written outlives the process.
  bool durable() const;

  std::expected<std::vector<monitorRecord>, std::string> loadAll();
  // All of the batch in one transaction, or none of it.
  std::expected<void, std::string> write(const std::vector<recordWrite>& batch);
  // A write of nothing that matters, which fails as a real one would.
  std::expected<void, std::string> probe();

  // The schema version this tarnwick writes.
  static constexpr std::int64_t schemaVersion = 3;

  recordStore(recordStore&&) noexcept;
  recordStore& operator=(recordStore&&) noexcept;
  ~recordStore();

 private:
  struct sqliteFile;
  explicit recordStore(std::unique_ptr<sqliteFile> file);
  recordStore();
  std::unique_ptr<sqliteFile> file_;  // none: in memory
};

// What Kuma said, as the store keeps it: the payload's members that tarnwick reads, in JSON,
// but for the monitor's name, which is the record's key. Read back by the webhook decoder.
std::string storedEvent(const kumaWebhook& event);
std::expected<kumaWebhook, std::string> eventFromStore(std::string_view json,
                                                       std::string_view monitor);

}  // namespace tarnwick
