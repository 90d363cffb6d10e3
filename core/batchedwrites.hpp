#pragma once
// The write policy of a store this instance has to itself: the committer writes the events that
// came meanwhile, and the records changed, together in one batch; only then do the events change
// the records and wake the workers. A step's progress waits for the batch that holds it.
//
// Without a durable store (memory only), nothing is kept across a restart, so a down is
// answered once GLPI holds its ticket or failed it, rather than once written.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/writepolicy.hpp"

namespace tarnwick {

class batchedWrites final : public writePolicy {
 public:
  batchedWrites(recordBook& book, recordStore& store);

  std::expected<std::size_t, std::string> load() override;
  std::string storedForm(const kumaWebhook& event) const override;
  bool progress(const workJob& job, const std::function<void(monitorRecord&)>& change) override;
  std::optional<workJob> finish(const workJob& job, const stepResult& result,
                                std::optional<std::size_t> goOnWorker) override;
  void runCommits() override;
  void runBeside() override {}
  std::expected<void, std::string> storeReady() override;
  void beforeStop() override {}

  bool refusesNow(heldLock& lock) REQUIRES(book_.mu_) override;
  void changed(heldLock& lock, const std::string& monitor, bookEntry& e)
      REQUIRES(book_.mu_) override;
  std::optional<wallClock::time_point> idleDue(const bookEntry& e) const override;
  void dueWithoutStep(heldLock& lock, const std::string& monitor, bookEntry& e)
      REQUIRES(book_.mu_) override;
  void stopping(heldLock& lock) REQUIRES(book_.mu_) override;

 private:
  struct batch {
    std::vector<bookEvent> events;
    std::vector<recordWrite> writes;      // one per monitor
    std::vector<std::uint64_t> versions;  // each record's version when taken, 0: it had none
  };

  // What the step did to the record, its waiting downs answered.
  void settle(heldLock& lock, const workJob& job, const stepResult& result) REQUIRES(book_.mu_);
  void answerDowns(bookEntry& e, acceptance a) REQUIRES(book_.mu_);
  void refuseDowns(bookEntry& e) REQUIRES(book_.mu_);
  void forgetIfIdle(const std::string& monitor) REQUIRES(book_.mu_);
  // A record due with no step: a solved ticket past its time is let go, and a record with
  // nothing left goes once no older event can come.
  void expire(heldLock& lock, const std::string& monitor, bookEntry& e) REQUIRES(book_.mu_);
  batch takeBatch() REQUIRES(book_.mu_);
  bool writeBatch(heldLock& lock) REQUIRES(book_.mu_);
  void committedBatch(batch& b) REQUIRES(book_.mu_);
  void takeEvent(bookEvent& in) REQUIRES(book_.mu_);
  void failedBatch(batch& b, const std::string& error) REQUIRES(book_.mu_);

  // Constant after construction.
  recordStore& store_;
  // The store outlives a restart: an event is answered once written.
  const bool durable_;

  // Guarded by the book's mu_.
  std::set<std::string> dirty_ GUARDED_BY(book_.mu_);
  // The state file was made anew: every record goes into the next commit, which then says so.
  bool rewritingAll_ GUARDED_BY(book_.mu_) = false;
};

}  // namespace tarnwick
