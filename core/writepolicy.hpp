#pragma once
// How the record book keeps the store in line with its records: one policy per kind of store,
// chosen once, where the book is made. The book keeps the records, their schedule, the steps
// handed out and the answers; the policy decides when an event counts as taken, how what a step
// found out is written, and what runs beside the workers to write it.
//
// batchedWrites (batchedwrites.cpp): a store this instance has to itself, in memory or in a
// state file; the committer writes what changed meanwhile in one batch.
// leasedWrites (leasedwrites.cpp): a store several instances share; events go in in groups,
// steps write at once under a lease on their record.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "core/records.hpp"

namespace tarnwick {

class writePolicy {
 public:
  explicit writePolicy(recordBook& book) : book_(book) {}
  virtual ~writePolicy() = default;
  writePolicy(const writePolicy&) = delete;
  writePolicy& operator=(const writePolicy&) = delete;

  // Called without the book's lock.
  virtual std::expected<std::size_t, std::string> load() = 0;
  // The event as the store writes it, when the store writes it as such.
  virtual std::string storedForm(const kumaWebhook& event) const = 0;
  virtual bool progress(const workJob& job, const std::function<void(monitorRecord&)>& change) = 0;
  // The step has ended; with a worker, the record's next step when due at once.
  virtual std::optional<workJob> finish(const workJob& job, const stepResult& result,
                                        std::optional<std::size_t> goOnWorker) = 0;
  // The committer's thread, and the thread beside it, when the policy needs one.
  virtual void runCommits() = 0;
  virtual void runBeside() = 0;
  virtual std::expected<void, std::string> storeReady() = 0;
  // At finishStop, before the book counts as stopped.
  virtual void beforeStop() = 0;

  // Called with the book's lock held, which the heldLock stands for: the analysis cannot tell
  // the book's lock from the one its policy names, so each override says REQUIRES for its body.
  // Whether an event coming now is answered "stopping" rather than taken.
  virtual bool refusesNow(heldLock& lock) = 0;
  virtual void changed(heldLock& lock, const std::string& monitor, bookEntry& e) = 0;
  // When a record with nothing left comes due, to be let go; nothing: it is never kept for that.
  virtual std::optional<wallClock::time_point> idleDue(const bookEntry& e) const = 0;
  // A record came due without a step for it.
  virtual void dueWithoutStep(heldLock& lock, const std::string& monitor, bookEntry& e) = 0;
  virtual void stopping(heldLock& lock) = 0;

 protected:
  recordBook& book_;
};

}  // namespace tarnwick
