#pragma once
// The write policy of a store several instances share: this book holds only the records it has
// leases on. Events are taken into their records as the store holds them, whoever holds the
// leases, in groups of one transaction each; what a step found out is written at once, under the
// lease, onto the record as stored. A thread of its own leases the work that comes due, renews
// the leases held, and sweeps records with nothing left from the store.

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "core/writepolicy.hpp"

namespace tarnwick {

class leasedWrites final : public writePolicy {
 public:
  leasedWrites(recordBook& book, recordStore& store);

  std::expected<std::size_t, std::string> load() override;
  std::string storedForm(const kumaWebhook&) const override { return {}; }
  bool progress(const workJob& job, const std::function<void(monitorRecord&)>& change) override;
  std::optional<workJob> finish(const workJob& job, const stepResult& result,
                                std::optional<std::size_t> goOnWorker) override;
  void runCommits() override;
  // Leases the records whose work is due and no instance holds, and renews the leases held.
  void runBeside() override;
  std::expected<void, std::string> storeReady() override { return book_.probeStore(); }
  void beforeStop() override { releaseIdleLeases(); }

  bool refusesNow(heldLock&) REQUIRES(book_.mu_) override { return false; }
  void changed(heldLock& lock, const std::string& monitor, bookEntry& e)
      REQUIRES(book_.mu_) override;
  // A record with nothing left is the store's to sweep, not this book's to keep.
  std::optional<wallClock::time_point> idleDue(const bookEntry&) const override {
    return std::nullopt;
  }
  void dueWithoutStep(heldLock&, const std::string&, bookEntry&) REQUIRES(book_.mu_) override {}
  void stopping(heldLock& lock) REQUIRES(book_.mu_) override;

 private:
  void takeEvents(heldLock& lock, std::vector<bookEvent>& events) REQUIRES(book_.mu_);
  void takeGroup(heldLock& lock, std::span<bookEvent> group) REQUIRES(book_.mu_);
  void storedGroup(std::span<bookEvent> group, std::vector<monitorRecord>& records)
      REQUIRES(book_.mu_);
  void refusedGroup(std::span<bookEvent> group, const std::string& error) REQUIRES(book_.mu_);
  // What the step did, written under the lease; whether the lease is to be let go.
  bool finishLeased(const workJob& job, const stepResult& result) EXCLUDES(book_.mu_);
  void leaseDue(heldLock& lock) REQUIRES(book_.mu_);
  void renewLeases(heldLock& lock) REQUIRES(book_.mu_);
  // Records with nothing left whose latest event is older than idleKept go from the store.
  void sweepIdle(heldLock& lock) REQUIRES(book_.mu_);
  std::size_t releaseIdleLeases() EXCLUDES(book_.mu_);

  // Constant after construction.
  recordStore& store_;

  // Guarded by the book's mu_.
  std::condition_variable leasesWanted_;  // events were taken in: there may be work to lease
  bool leaseSoon_ GUARDED_BY(book_.mu_) = false;
};

}  // namespace tarnwick
