#include "core/records.hpp"

#include <algorithm>

#include "core/batchedwrites.hpp"
#include "core/leasedwrites.hpp"

namespace tarnwick {

namespace {

using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A commit this recent proves the store takes writes; a probe is tried at most this often.
constexpr auto freshWrite = 30s;
constexpr auto probeInterval = 5s;
// A readiness probe waits this long for the store's next write.
constexpr auto probePatience = 5s;

std::unique_ptr<writePolicy> policyFor(recordBook& book, recordStore& store) {
  if (store.shared()) return std::make_unique<leasedWrites>(book, store);
  return std::make_unique<batchedWrites>(book, store);
}

}  // namespace

recordBook::recordBook(recordStore& store, retryPolicy retries, bookObserver observer)
    : store_(store),
      retries_(std::move(retries)),
      observer_(std::move(observer)),
      policy_(policyFor(*this, store)) {}

recordBook::~recordBook() = default;

std::expected<std::size_t, std::string> recordBook::load() {
  return policy_->load();
}

bookEntry& recordBook::entryFor(const std::string& monitor) {
  auto [it, made] = entries_.try_emplace(monitor);
  if (made) it->second.record.monitor = monitor;
  return it->second;
}

void recordBook::accept(kumaWebhook event, resultCallback<acceptance> answer) {
  std::string stored = policy_->storedForm(event);
  heldLock lock(mu_);
  if (policy_->refusesNow(lock)) {
    lock.unlock();
    answer(acceptance::stopping);
    return;
  }
  if (entries_.size() + incoming_.size() >= mostRecords && !entries_.contains(event.Monitor.Name)) {
    const auto refused = tooMany_.note();
    lock.unlock();
    if (refused) {
      log::linef(
          "an event for {} refused: {} monitors have a record already; {} refused since the last "
          "such line",
          log::value(event.Monitor.Name), mostRecords, *refused);
    }
    answer(acceptance::tooMany);
    return;
  }
  incoming_.push_back({.event = std::move(event),
                       .stored = std::move(stored),
                       .at = wallClock::now(),
                       .answer = std::move(answer)});
  ++eventsAccepted_;
  commitWanted_.notify_one();
}

void recordBook::awaitCommits() {
  heldLock lock(mu_);
  const std::uint64_t wanted = eventsAccepted_;
  written_.wait(lock.forWaiting(), [&] {
    mu_.assertHeld();
    return eventsCommitted_ >= wanted || stopped_;
  });
}

void recordBook::changed(heldLock& lock, const std::string& monitor, bookEntry& e) {
  ++e.version;
  policy_->changed(lock, monitor, e);
}

void recordBook::unschedule(const std::string& monitor, bookEntry& e) {
  if (!e.dueAt) return;
  due_.erase({*e.dueAt, monitor});
  e.dueAt.reset();
}

void recordBook::schedule(const std::string& monitor, bookEntry& e) {
  unschedule(monitor, e);
  if (e.busy) return;
  if (!e.record.nextStep()) {
    // A solved ticket that may be reopened is kept until its time is up, then let go; a record
    // with nothing left may be kept a while for its latest event's time.
    if (e.record.reopenable) {
      e.dueAt = e.record.reopenable->until + std::chrono::milliseconds(1);
    } else {
      e.dueAt = policy_->idleDue(e);
      if (!e.dueAt) return;
    }
    due_.insert({*e.dueAt, monitor});
    workDue_.notify_all();
    return;
  }
  e.dueAt = e.record.dueAt(retries_);
  due_.insert({*e.dueAt, monitor});
  workDue_.notify_all();
}

void recordBook::answer(resultCallback<acceptance> callback, acceptance a) {
  answersDue_.emplace_back(std::move(callback), a);
}

void recordBook::deliverAnswers(heldLock& lock) {
  if (answersDue_.empty()) return;
  auto due = std::move(answersDue_);
  answersDue_.clear();
  lock.unlocked([&] {
    for (auto& [callback, a] : due) callback(a);
  });
}

std::optional<workJob> recordBook::take(std::size_t worker) {
  heldLock lock(mu_);
  idleWorkers_.insert(worker);
  for (;;) {
    if (stopping_) {
      idleWorkers_.erase(worker);
      return std::nullopt;
    }
    // The first idle worker takes what is due: work that comes one piece at a time stays on
    // one GLPI session, and the others open theirs only when work comes at once.
    if (due_.empty() || *idleWorkers_.begin() != worker) {
      workDue_.wait(lock.forWaiting());
      continue;
    }
    const auto [when, monitor] = *due_.begin();
    if (when > wallClock::now()) {
      workDue_.wait_until(lock.forWaiting(), when);
      continue;
    }
    due_.erase(due_.begin());
    bookEntry& e = entries_.at(monitor);
    e.dueAt.reset();
    const auto step = e.record.nextStep();
    if (!step) policy_->dueWithoutStep(lock, monitor, e);
    if (e.busy || !step) continue;
    idleWorkers_.erase(worker);
    // Another idle worker may take what is due after this.
    workDue_.notify_all();
    return claim(monitor, e, *step);
  }
}

workJob recordBook::claim(const std::string& monitor, bookEntry& e, workStep step) {
  e.busy = true;
  if (step == workStep::recover) ++recovering_;
  return workJob{.monitor = monitor, .step = step, .record = e.record};
}

std::optional<workJob> recordBook::claimDueNow(const std::string& monitor) {
  const auto it = entries_.find(monitor);
  if (stopping_ || it == entries_.end()) return std::nullopt;
  bookEntry& e = it->second;
  const auto step = e.record.nextStep();
  if (e.busy || !step || !e.dueAt || *e.dueAt > wallClock::now()) return std::nullopt;
  unschedule(monitor, e);
  return claim(monitor, e, *step);
}

void recordBook::release(const workJob& job, bookEntry& e) {
  e.busy = false;
  if (job.step == workStep::recover) --recovering_;
}

void recordBook::report(const workJob& job, stepVerdict verdict) {
  // The log names the work as it was when the step began, as the failure line before it did.
  verdict.work = job.record.workName(job.step);
  logVerdict(job, verdict);
  observer_.ended(verdict.outcome);
}

bool recordBook::progress(const workJob& job, const std::function<void(monitorRecord&)>& change) {
  return policy_->progress(job, change);
}

void recordBook::finish(const workJob& job, const stepResult& result) {
  (void)policy_->finish(job, result, std::nullopt);
}

std::optional<workJob> recordBook::finishAndGoOn(const workJob& job, const stepResult& result,
                                                 std::size_t worker) {
  return policy_->finish(job, result, worker);
}

void recordBook::logVerdict(const workJob& job, const stepVerdict& verdict) {
  const std::string monitor = log::value(job.monitor);
  switch (verdict.outcome) {
    case stepVerdict::what::doneAtLast:
      log::linef("retry of {} for {} done", verdict.work, monitor);
      break;
    case stepVerdict::what::retrying:
      if (!stopping_) {
        log::linef("retrying {} for {} in {}s", verdict.work, monitor,
                   std::chrono::duration_cast<std::chrono::seconds>(verdict.delay).count());
      }
      break;
    case stepVerdict::what::givenUp:
      log::linef("gave up retrying {} for {} after {}", verdict.work, monitor,
                 retries_.retryForText);
      break;
    case stepVerdict::what::done:
    case stepVerdict::what::dropped:
    case stepVerdict::what::refused:
      break;
  }
}

void recordBook::noteFailedWrite(const std::string& error) {
  storeError_ = error;
  if (const auto count = storeFailures_.note()) {
    log::linef("{}; {} writes failed since the last such line, their events answered 503",
               log::value(error), *count);
  }
}

void recordBook::runCommits() {
  // Told once this returns, whichever way.
  struct onEnd {
    recordBook& book;
    ~onEnd() {
      const heldLock lock(book.mu_);
      book.commitsEnded_ = true;
      book.written_.notify_all();
    }
  } told{*this};
  policy_->runCommits();
}

void recordBook::runLeases() {
  policy_->runBeside();
}

bool recordBook::probeIfWanted(heldLock& lock) {
  if (!probeWanted_) return false;
  probeWanted_ = false;
  auto probed = lock.unlocked([&] { return store_.probe(); });
  if (probed) {
    storeError_.reset();
    lastWrite_ = steady::now();
  } else {
    storeError_ = probed.error();
  }
  ++writeAttempts_;
  written_.notify_all();
  return true;
}

std::expected<void, std::string> recordBook::storeReady() {
  return policy_->storeReady();
}

std::expected<void, std::string> recordBook::probeStore() {
  heldLock lock(mu_);
  if (!storeError_ && steady::now() - lastWrite_ < freshWrite) return {};
  if (steady::now() - lastProbe_ >= probeInterval) {
    lastProbe_ = steady::now();
    probeWanted_ = true;
    const std::uint64_t wanted = writeAttempts_ + 1;
    commitWanted_.notify_one();
    if (!written_.wait_for(lock.forWaiting(), probePatience, [&] {
          mu_.assertHeld();
          return writeAttempts_ >= wanted || stopped_;
        })) {
      return std::unexpected(std::string("state: a write has taken over 5 s"));
    }
  }
  if (storeError_) return std::unexpected(*storeError_);
  return {};
}

void recordBook::beginStop(steady::time_point waitsEnd) {
  heldLock lock(mu_);
  stopping_ = true;
  waitsEnd_ = waitsEnd;
  written_.notify_all();
  workDue_.notify_all();
  policy_->stopping(lock);
}

std::size_t recordBook::finishStop() {
  policy_->beforeStop();
  const heldLock lock(mu_);
  stopped_ = true;
  commitWanted_.notify_all();
  written_.notify_all();
  return static_cast<std::size_t>(
      std::ranges::count_if(entries_, [](const auto& kv) { return !kv.second.record.inLine(); }));
}

bool recordBook::commitsEnded(steady::time_point deadline) {
  heldLock lock(mu_);
  return written_.wait_until(lock.forWaiting(), deadline, [&] {
    mu_.assertHeld();
    return commitsEnded_;
  });
}

std::size_t recordBook::unwritten() {
  const heldLock lock(mu_);
  return incoming_.size() +
         static_cast<std::size_t>(std::ranges::count_if(
             entries_, [](const auto& kv) { return kv.second.written < kv.second.version; }));
}

bookSummary recordBook::summary() {
  const heldLock lock(mu_);
  bookSummary s{.backlog = 0, .oldestPending = {}, .remembered = 0, .recovering = recovering_};
  std::optional<wallClock::time_point> oldest;
  for (const auto& [monitor, e] : entries_) {
    if (e.record.ticket != 0) ++s.remembered;
    if (e.record.inLine()) continue;
    ++s.backlog;
    if (!oldest || e.record.pendingSince < *oldest) oldest = e.record.pendingSince;
  }
  if (oldest) {
    s.oldestPending =
        std::max(std::chrono::seconds(0),
                 std::chrono::duration_cast<std::chrono::seconds>(wallClock::now() - *oldest));
  }
  return s;
}

}  // namespace tarnwick
