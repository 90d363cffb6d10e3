#pragma once
// The monitor records and everything that happens to them, behind one lock: events accepted
// into them once the store holds them, steps of their work handed to the workers (one worker
// per record at a time), what the steps found out taken back, and the answers. How the store is
// kept in line is the write policy's (writepolicy.hpp), chosen once by the kind of store.
//
// An event is in a record only once it is in the store: the committer writes the events that
// came meanwhile together, and only then do they change the records and wake the workers. So
// nothing is acted on that was not accepted, and nothing accepted is lost.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/record.hpp"
#include "core/store.hpp"
#include "lib/locks.hpp"
#include "lib/log.hpp"
#include "lib/offload.hpp"

namespace tarnwick {

// What became of an event, for the webhook's answer.
enum class acceptance {
  stored,      // in the store (202)
  notStored,   // the store could not take it (503)
  storeGone,   // the state file was removed or replaced, and is being made anew (503)
  storeSlow,   // the store took longer than commitPatience; the event may yet be kept (503)
  handled,     // without a store: GLPI holds its ticket, or it needs none (200)
  glpiFailed,  // without a store: GLPI failed the down (502)
  stopping,    // tarnwick is stopping and took nothing (503)
  tooMany,     // a monitor past the most records kept at once (503)
};

// The longest an answer waits for its event's commit.
inline constexpr std::chrono::milliseconds commitPatience{5000};
// Without a store, the longest a down's answer waits for GLPI: far past what GLPI's own time
// limits allow for its calls, so it only ends a wait that something else failed to end.
inline constexpr std::chrono::milliseconds glpiPatience{std::chrono::minutes(10)};

// Records kept at once: Kuma sends for its monitors, which are far fewer; a flood of names
// must not take all the memory or the disk.
inline constexpr std::size_t mostRecords = 100000;

// A step of one record's work, handed to one worker.
struct workJob {
  std::string monitor;
  workStep step = workStep::openTicket;
  monitorRecord record;  // as it was when the step began
};

// What the records amount to, for the gauges.
struct bookSummary {
  std::size_t backlog = 0;               // records not in line with GLPI
  std::chrono::seconds oldestPending{};  // how long the oldest of those has waited
  std::size_t remembered = 0;            // records holding an open ticket
  std::size_t recovering = 0;            // recovery steps under way
};

// Told of each commit (how long it took, whether it failed), of each piece of work given up or
// refused, and of each event that came after a later one of its monitor.
struct bookObserver {
  std::function<void(double seconds, bool failed)> committed = [](double, bool) {};
  std::function<void(stepVerdict::what)> ended = [](stepVerdict::what) {};
  std::function<void()> outOfOrder = [] {};
};

// A record as the book holds it.
struct bookEntry {
  monitorRecord record;
  bool busy = false;                           // a worker has it
  std::optional<wallClock::time_point> dueAt;  // its place in the schedule, when it has one
  std::uint64_t version = 0;
  std::uint64_t written = 0;                            // the version the store holds
  std::uint64_t writeFailures = 0;                      // commits of this record that failed
  std::vector<resultCallback<acceptance>> downAnswers;  // without a durable store
};

// An event accepted, on its way into the store.
struct bookEvent {
  kumaWebhook event;
  std::string stored;  // the event as the store writes it, made before the lock is taken
  wallClock::time_point at;
  resultCallback<acceptance> answer;
};

// How what happens to the records reaches the store (writepolicy.hpp), chosen once by the store.
class writePolicy;

class recordBook {
 public:
  recordBook(recordStore& store, retryPolicy retries, bookObserver observer = {});
  ~recordBook();
  recordBook(const recordBook&) = delete;
  recordBook& operator=(const recordBook&) = delete;

  // Waits until every event accepted so far has been committed, or could not be.
  void awaitCommits() EXCLUDES(mu_);

  // Takes up the records the store holds; how many have work left.
  std::expected<std::size_t, std::string> load() EXCLUDES(mu_);

  // A down or up for its record. `answer` is told once the event is stored (or could not be);
  // without a durable store, a down is answered once its ticket is known or GLPI failed it.
  void accept(kumaWebhook event, resultCallback<acceptance> answer) EXCLUDES(mu_);

  // The next step due, waiting for one; nothing once the book is stopping. Each worker names
  // itself (0, 1, ...): of the workers waiting, the lowest takes the step.
  std::optional<workJob> take(std::size_t worker = 0) EXCLUDES(mu_);
  // What the step found out along the way, kept before the step goes on: false when the store
  // could not take it (or the book is stopping), and the step must not go on.
  bool progress(const workJob& job, const std::function<void(monitorRecord&)>& change)
      EXCLUDES(mu_);
  // The step has ended; its log lines are written here.
  void finish(const workJob& job, const stepResult& result) EXCLUDES(mu_);
  // The same, and the record's next step when it is due at once (a new outage's ticket after a
  // recovery), handed to the same worker: a monitor's steps stay on one GLPI session.
  // Without one, the worker counts as waiting from now on, ahead of the ones behind it.
  std::optional<workJob> finishAndGoOn(const workJob& job, const stepResult& result,
                                       std::size_t worker = 0) EXCLUDES(mu_);

  // Writes what changed, until stopped; the committer's thread runs this.
  void runCommits() EXCLUDES(mu_);
  // With a store several instances share: leases the records whose work is due and no instance
  // holds, and renews the leases held, until stopped; a thread of its own runs this.
  void runLeases() EXCLUDES(mu_);
  bool shared() const { return store_.shared(); }

  // Whether the store takes writes: the last commit went well less than 30 s ago, or else the
  // next write does (a probe write when nothing else is to be written; asked at most every
  // 5 s). Blocks for that write, 5 s at most.
  std::expected<void, std::string> storeReady() EXCLUDES(mu_);

  // No step begins any more, and without a durable store no down waits for its ticket: the
  // webhooks still waiting are answered "stopping".
  // A step waiting for its progress to be kept gives up at `waitsEnd`, when a write hangs.
  void beginStop(std::chrono::steady_clock::time_point waitsEnd = std::chrono::steady_clock::now())
      EXCLUDES(mu_);
  // Once the workers are gone: writes what is left and ends runCommits. How many records hold
  // work not done.
  std::size_t finishStop() EXCLUDES(mu_);
  // Once finishStop: whether runCommits has ended by `deadline`; not when a write hangs (a
  // stalled disk), and the process must then end without it.
  bool commitsEnded(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_);
  // Records whose latest change the store does not hold, with the events not written yet.
  std::size_t unwritten() EXCLUDES(mu_);

  bookSummary summary() EXCLUDES(mu_);
  const retryPolicy& retries() const { return retries_; }
  bool durable() const { return store_.durable(); }

 private:
  // The write policies keep the book's records in line with the store, under the book's lock.
  friend class writePolicy;
  friend class batchedWrites;
  friend class leasedWrites;

  bookEntry& entryFor(const std::string& monitor) REQUIRES(mu_);
  // The record changed: its new version is for the store.
  void changed(heldLock& lock, const std::string& monitor, bookEntry& e) REQUIRES(mu_);
  void schedule(const std::string& monitor, bookEntry& e) REQUIRES(mu_);
  void unschedule(const std::string& monitor, bookEntry& e) REQUIRES(mu_);
  void answer(resultCallback<acceptance> callback, acceptance a) REQUIRES(mu_);
  // Hands out the answers due, with the lock let go meanwhile: each one wakes a serving thread.
  void deliverAnswers(heldLock& lock) REQUIRES(mu_);
  // The record's step handed to a worker; the record is off the schedule already.
  workJob claim(const std::string& monitor, bookEntry& e, workStep step) REQUIRES(mu_);
  // The record's next step when it is due now and no worker has it.
  std::optional<workJob> claimDueNow(const std::string& monitor) REQUIRES(mu_);
  // The worker has ended its step: the record is free for the next one.
  void release(const workJob& job, bookEntry& e) REQUIRES(mu_);
  void report(const workJob& job, stepVerdict verdict) REQUIRES(mu_);
  void logVerdict(const workJob& job, const stepVerdict& verdict) REQUIRES(mu_);
  void noteFailedWrite(const std::string& error) REQUIRES(mu_);
  // A readiness probe when one is asked for; whether it was.
  bool probeIfWanted(heldLock& lock) REQUIRES(mu_);
  std::expected<void, std::string> probeStore() EXCLUDES(mu_);

  // Constant after construction.
  recordStore& store_;
  const retryPolicy retries_;
  bookObserver observer_;
  std::unique_ptr<writePolicy> policy_;

  mutable checkedMutex mu_;
  // Guarded by mu_: the records and their schedule.
  std::map<std::string, bookEntry> entries_ GUARDED_BY(mu_);
  std::set<std::pair<wallClock::time_point, std::string>> due_ GUARDED_BY(mu_);
  std::condition_variable workDue_;                    // waited on under mu_
  std::set<std::size_t> idleWorkers_ GUARDED_BY(mu_);  // the workers waiting in take()
  std::size_t recovering_ GUARDED_BY(mu_) = 0;
  log::throttled tooMany_ GUARDED_BY(mu_){};

  // Guarded by mu_: the events on their way into the store, and the answers.
  std::vector<bookEvent> incoming_ GUARDED_BY(mu_);
  std::condition_variable commitWanted_;  // waited on under mu_
  std::condition_variable written_;       // waited on under mu_
  std::vector<std::pair<resultCallback<acceptance>, acceptance>> answersDue_ GUARDED_BY(mu_);
  std::uint64_t eventsAccepted_ GUARDED_BY(mu_) = 0;
  std::uint64_t eventsCommitted_ GUARDED_BY(mu_) = 0;  // committed or failed, in the order accepted

  // Guarded by mu_: the store's health, and the stop.
  bool probeWanted_ GUARDED_BY(mu_) = false;
  std::uint64_t writeAttempts_ GUARDED_BY(mu_) =
      0;  // batches and probes the store was asked to take
  std::optional<std::string> storeError_ GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point lastWrite_ GUARDED_BY(mu_){};
  std::chrono::steady_clock::time_point lastProbe_ GUARDED_BY(mu_){};
  log::throttled storeFailures_ GUARDED_BY(mu_){};
  bool stopping_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
  bool commitsEnded_ GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point waitsEnd_ GUARDED_BY(mu_){};  // once stopping
};

}  // namespace tarnwick
