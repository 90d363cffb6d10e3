#include "core/records.hpp"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

namespace tarnwick {

namespace {

using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A commit this recent proves the store takes writes; a probe is tried at most this often.
constexpr auto freshWrite = 30s;
constexpr auto probeInterval = 5s;
// After a failed commit, what is left to write waits this long, unless new events come.
constexpr auto afterFailedCommit = 1s;
// A readiness probe waits this long for the store's next write.
constexpr auto probePatience = 5s;

constexpr std::int64_t downStatus = 0;

// How long a lease holds without being renewed: an instance that dies leaves its work for this
// long at most. Renewed three times in that span, so that a slow renewal never loses it.
constexpr auto leaseLength = 30s;
constexpr auto leaseRenewal = 10s;
// A write to GLPI starts only while its lease has this much left: GLPI's time limit for one
// request, and room. Whoever takes the record next waits for the lease's end and the settle.
constexpr auto writeRoom = 25s;
static_assert(writeRoom < leaseLength);
// How often due work is looked for in the store when no event came meanwhile.
constexpr auto leasePoll = 500ms;
// Records leased at a time: a few for each worker.
constexpr std::size_t leasedAtOnce = 32;
// How often records with nothing left, kept for their latest event's time, are looked for to
// be removed from a shared store.
constexpr auto idleSweep = 1min;

}  // namespace

recordBook::recordBook(recordStore& store, retryPolicy retries, bookObserver observer)
    : store_(store),
      shared_(store.shared()),
      retries_(std::move(retries)),
      observer_(std::move(observer)) {}

std::expected<std::size_t, std::string> recordBook::load() {
  if (shared_) {
    // The work left is leased as it comes due, by whichever instance asks first.
    const std::lock_guard lock(mu_);
    lastWrite_ = steady::now();
    return 0;
  }
  auto records = store_.loadAll();
  if (!records) return std::unexpected(records.error());
  const std::lock_guard lock(mu_);
  std::size_t withWork = 0;
  for (monitorRecord& r : *records) {
    const std::string monitor = r.monitor;
    entry& e = entryFor(monitor);
    e.record = std::move(r);
    e.version = e.written = 1;
    if (!e.record.inLine()) ++withWork;
    schedule(monitor, e);
  }
  lastWrite_ = steady::now();
  return withWork;
}

recordBook::entry& recordBook::entryFor(const std::string& monitor) {
  auto [it, made] = entries_.try_emplace(monitor);
  if (made) it->second.record.monitor = monitor;
  return it->second;
}

void recordBook::accept(kumaWebhook event, resultCallback<acceptance> answer) {
  std::string stored = store_.durable() ? storedEvent(event) : std::string();
  std::unique_lock lock(mu_);
  if (stopping_ && !store_.durable()) {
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
  std::unique_lock lock(mu_);
  const std::uint64_t wanted = eventsAccepted_;
  written_.wait(lock, [&] { return eventsCommitted_ >= wanted || stopped_; });
}

void recordBook::changed(const std::string& monitor, entry& e) {
  ++e.version;
  if (shared_) {
    // Written at once, under the lease, by the step that changed it.
    e.written = e.version;
    return;
  }
  dirty_.insert(monitor);
  commitWanted_.notify_one();
}

void recordBook::schedule(const std::string& monitor, entry& e) {
  if (e.dueAt) {
    due_.erase({*e.dueAt, monitor});
    e.dueAt.reset();
  }
  if (e.busy) return;
  if (!e.record.nextStep()) {
    // A solved ticket that may be reopened is kept until its time is up, then let go; a record
    // with nothing left is kept a while for its latest event's time.
    if (e.record.reopenable) {
      e.dueAt = e.record.reopenable->until + std::chrono::milliseconds(1);
    } else if (!shared_ && e.record.idle()) {
      e.dueAt = e.record.keptUntil() + std::chrono::milliseconds(1);
    } else {
      return;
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

void recordBook::answerDowns(entry& e, acceptance a) {
  for (auto& waiting : e.downAnswers) answer(std::move(waiting), a);
  e.downAnswers.clear();
}

void recordBook::deliverAnswers(std::unique_lock<std::mutex>& lock) {
  if (answersDue_.empty()) return;
  auto due = std::move(answersDue_);
  answersDue_.clear();
  lock.unlock();
  for (auto& [callback, a] : due) callback(a);
  lock.lock();
}

void recordBook::refuseDowns(entry& e) {
  if (e.downAnswers.empty()) return;
  // Answered 503, those downs are not taken: Kuma counts them as failed.
  answerDowns(e, acceptance::stopping);
  e.record.wantsTicket = false;
}

void recordBook::forgetIfIdle(const std::string& monitor) {
  const auto it = entries_.find(monitor);
  if (it == entries_.end()) return;
  const entry& e = it->second;
  if (e.record.forgettable(wallClock::now()) && !e.busy && !e.dueAt && e.downAnswers.empty() &&
      e.version == e.written) {
    entries_.erase(it);
  }
}

void recordBook::expire(const std::string& monitor, entry& e) {
  const auto now = wallClock::now();
  const bool letGo = e.record.forgetSolved(now);
  // Written without the record, which the commit then removes from the store and the book.
  if (letGo || e.record.forgettable(now)) changed(monitor, e);
  if (!e.record.forgettable(now)) schedule(monitor, e);
}

std::optional<workJob> recordBook::take(std::size_t worker) {
  std::unique_lock lock(mu_);
  idleWorkers_.insert(worker);
  const auto busy = [&] {
    idleWorkers_.erase(worker);
    // Another idle worker may take what is due after this.
    workDue_.notify_all();
  };
  for (;;) {
    if (stopping_) {
      idleWorkers_.erase(worker);
      return std::nullopt;
    }
    // The first idle worker takes what is due: work that comes one piece at a time stays on
    // one GLPI session, and the others open theirs only when work comes at once.
    if (due_.empty() || *idleWorkers_.begin() != worker) {
      workDue_.wait(lock);
      continue;
    }
    const auto [when, monitor] = *due_.begin();
    if (when > wallClock::now()) {
      workDue_.wait_until(lock, when);
      continue;
    }
    due_.erase(due_.begin());
    entry& e = entries_.at(monitor);
    e.dueAt.reset();
    const auto step = e.record.nextStep();
    if (!step && !e.busy && !shared_) expire(monitor, e);
    if (e.busy || !step) continue;
    busy();
    return claim(monitor, e, *step);
  }
}

workJob recordBook::claim(const std::string& monitor, entry& e, workStep step) {
  e.busy = true;
  if (step == workStep::recover) ++recovering_;
  return workJob{.monitor = monitor, .step = step, .record = e.record};
}

bool recordBook::progress(const workJob& job, const std::function<void(monitorRecord&)>& change) {
  if (shared_) {
    // The lease is renewed with the change: the write that follows has all of it.
    const auto asked = steady::now();
    auto stored = store_.updateLeased(job.monitor, change, wallClock::now(), leaseLength);
    const bool roomLeft = steady::now() - asked < leaseLength - writeRoom;
    const std::lock_guard lock(mu_);
    if (!stored || !*stored || stopped_) {
      if (!stored) storeError_ = stored.error();
      return false;
    }
    entries_.at(job.monitor).record = std::move(**stored);
    return roomLeft;
  }
  std::unique_lock lock(mu_);
  entry& e = entries_.at(job.monitor);
  change(e.record);
  changed(job.monitor, e);
  const std::uint64_t wanted = e.version;
  const std::uint64_t failures = e.writeFailures;
  const auto settled = [&] {
    return e.written >= wanted || e.writeFailures != failures || stopped_;
  };
  while (!settled()) {
    if (!stopping_) {
      written_.wait(lock);
    } else if (steady::now() < waitsEnd_) {
      written_.wait_until(lock, waitsEnd_);
    } else {
      break;
    }
  }
  return e.written >= wanted;
}

void recordBook::finish(const workJob& job, const stepResult& result) {
  if (shared_) return finishShared(job, result);
  std::unique_lock lock(mu_);
  settle(job, result);
  deliverAnswers(lock);
}

std::optional<workJob> recordBook::finishAndGoOn(const workJob& job, const stepResult& result,
                                                 std::size_t worker) {
  if (shared_) {
    finishShared(job, result);
    const std::lock_guard lock(mu_);
    idleWorkers_.insert(worker);
    return std::nullopt;
  }
  std::unique_lock lock(mu_);
  settle(job, result);
  std::optional<workJob> next;
  const auto it = entries_.find(job.monitor);
  if (!stopping_ && it != entries_.end()) {
    entry& e = it->second;
    const auto step = e.record.nextStep();
    if (!e.busy && step && e.dueAt && *e.dueAt <= wallClock::now()) {
      due_.erase({*e.dueAt, job.monitor});
      e.dueAt.reset();
      next = claim(job.monitor, e, *step);
    }
  }
  // An event that comes before this worker is back in take() is still its to take.
  if (!next) idleWorkers_.insert(worker);
  deliverAnswers(lock);
  return next;
}

void recordBook::settle(const workJob& job, const stepResult& result) {
  entry& e = entries_.at(job.monitor);
  stepVerdict verdict = e.record.finish(job.step, result, retries_, wallClock::now());
  // The log names the work as it was when the step began, as the failure line before it did.
  verdict.work = job.record.workName(job.step);
  e.busy = false;
  if (job.step == workStep::recover) --recovering_;
  changed(job.monitor, e);
  logVerdict(job, verdict);
  observer_.ended(verdict.outcome);
  if (!e.downAnswers.empty()) {
    const acceptance failed = stopping_ ? acceptance::stopping : acceptance::glpiFailed;
    if (job.step == workStep::openTicket || !e.record.wantsTicket) {
      answerDowns(e, result.failure ? failed : acceptance::handled);
    } else if (result.failure) {
      // The down waits behind a recovery GLPI failed: it fails with it.
      answerDowns(e, failed);
    }
  }
  if (stopping_ && !store_.durable()) refuseDowns(e);
  schedule(job.monitor, e);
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

recordBook::batch recordBook::takeBatch() {
  batch b;
  b.events = std::move(incoming_);
  incoming_.clear();
  // Each record as the store is to hold it: as it is now, with this batch's events taken.
  std::unordered_map<std::string_view, std::size_t> rows;
  rows.reserve(dirty_.size() + b.events.size());
  const auto rowOf = [&](const std::string& monitor) -> recordWrite& {
    const auto [it, made] = rows.try_emplace(monitor, b.writes.size());
    if (made) {
      const auto known = entries_.find(monitor);
      recordWrite w{.monitor = monitor, .record = std::nullopt, .event = {}};
      if (known != entries_.end()) w.record = known->second.record;
      b.versions.push_back(known == entries_.end() ? 0 : known->second.version);
      b.writes.push_back(std::move(w));
    }
    return b.writes[it->second];
  };
  for (const std::string& monitor : dirty_) rowOf(monitor);
  for (incoming& in : b.events) {
    recordWrite& w = rowOf(in.event.Monitor.Name);
    if (!w.record) {
      w.record.emplace();
      w.record->monitor = in.event.Monitor.Name;
    }
    w.record->take(in.event, in.at);
    w.event = in.stored;
  }
  const auto now = wallClock::now();
  for (recordWrite& w : b.writes) {
    if (w.record && w.record->forgettable(now)) w.record.reset();
  }
  return b;
}

void recordBook::committedBatch(batch& b) {
  storeError_.reset();
  lastWrite_ = steady::now();
  // Records that did not change while the batch was written are now as the store holds them.
  std::vector<bool> unchanged(b.writes.size());
  std::unordered_map<std::string_view, std::size_t> rows;
  rows.reserve(b.writes.size());
  for (std::size_t i = 0; i < b.writes.size(); ++i) {
    const auto it = entries_.find(b.writes[i].monitor);
    unchanged[i] = it == entries_.end() ? b.versions[i] == 0 : it->second.version == b.versions[i];
    rows.emplace(b.writes[i].monitor, i);
  }
  for (incoming& in : b.events) {
    const std::string& monitor = in.event.Monitor.Name;
    const bool down = in.event.Heartbeat.Status == downStatus;
    if (stopping_ && !store_.durable()) {
      answer(std::move(in.answer), acceptance::stopping);
      unchanged[rows.at(monitor)] = false;
      continue;
    }
    entry& e = entryFor(monitor);
    if (!e.record.take(in.event, in.at)) {
      observer_.outOfOrder();
      answer(std::move(in.answer), store_.durable() ? acceptance::stored : acceptance::handled);
      continue;
    }
    ++e.version;
    if (store_.durable()) {
      answer(std::move(in.answer), acceptance::stored);
    } else if (down) {
      e.downAnswers.push_back(std::move(in.answer));
    } else {
      answer(std::move(in.answer), acceptance::handled);
    }
    // An up drops the down still waiting for its ticket: that outage is over.
    if (!e.record.wantsTicket && !e.busy) answerDowns(e, acceptance::handled);
    schedule(monitor, e);
  }
  for (std::size_t i = 0; i < b.writes.size(); ++i) {
    const std::string& monitor = b.writes[i].monitor;
    if (unchanged[i]) {
      dirty_.erase(monitor);
      if (const auto it = entries_.find(monitor); it != entries_.end()) {
        it->second.written = it->second.version;
      }
    }
    forgetIfIdle(monitor);
  }
  eventsCommitted_ += b.events.size();
  written_.notify_all();
}

void recordBook::failedBatch(batch& b, const std::string& error) {
  storeError_ = error;
  const acceptance refused = store_.fileGone() ? acceptance::storeGone : acceptance::notStored;
  for (incoming& in : b.events) answer(std::move(in.answer), refused);
  for (const recordWrite& w : b.writes) {
    if (const auto it = entries_.find(w.monitor); it != entries_.end()) ++it->second.writeFailures;
  }
  eventsCommitted_ += b.events.size();
  if (const auto count = storeFailures_.note()) {
    log::linef("{}; {} writes failed since the last such line, their events answered 503",
               log::value(error), *count);
  }
  written_.notify_all();
}

void recordBook::runCommits() {
  // Told once this returns, whichever way.
  struct onEnd {
    recordBook& book;
    ~onEnd() {
      const std::lock_guard lock(book.mu_);
      book.commitsEnded_ = true;
      book.written_.notify_all();
    }
  } told{*this};
  std::unique_lock lock(mu_);
  for (;;) {
    commitWanted_.wait(
        lock, [&] { return !incoming_.empty() || !dirty_.empty() || probeWanted_ || stopped_; });
    if (incoming_.empty() && dirty_.empty()) {
      if (probeWanted_) {
        probeWanted_ = false;
        lock.unlock();
        auto probed = store_.probe();
        lock.lock();
        if (probed) {
          storeError_.reset();
          lastWrite_ = steady::now();
        } else {
          storeError_ = probed.error();
        }
        ++writeAttempts_;
        written_.notify_all();
        continue;
      }
      if (stopped_) return;
    }
    if (shared_) {
      auto events = std::move(incoming_);
      incoming_.clear();
      dirty_.clear();
      takeSharedEvents(events, lock);
      continue;
    }
    batch b = takeBatch();
    lock.unlock();
    const auto started = steady::now();
    auto done = store_.write(b.writes);
    const std::chrono::duration<double> took = steady::now() - started;
    lock.lock();
    ++writeAttempts_;
    observer_.committed(took.count(), !done);
    if (done) {
      committedBatch(b);
      if (std::exchange(rewritingAll_, false)) {
        log::linef("state file made anew: every record written there again ({} records)",
                   b.writes.size());
      }
      deliverAnswers(lock);
      continue;
    }
    failedBatch(b, done.error());
    if (store_.takeMadeAnew()) {
      rewritingAll_ = true;
      for (const auto& [monitor, e] : entries_) dirty_.insert(monitor);
    }
    deliverAnswers(lock);
    if (stopped_) return;
    commitWanted_.wait_for(lock, afterFailedCommit, [&] { return stopped_ || !incoming_.empty(); });
  }
}

std::expected<void, std::string> recordBook::storeReady() {
  if (!store_.durable()) return {};
  std::unique_lock lock(mu_);
  if (!storeError_ && steady::now() - lastWrite_ < freshWrite) return {};
  if (steady::now() - lastProbe_ >= probeInterval) {
    lastProbe_ = steady::now();
    probeWanted_ = true;
    const std::uint64_t wanted = writeAttempts_ + 1;
    commitWanted_.notify_one();
    if (!written_.wait_for(lock, probePatience,
                           [&] { return writeAttempts_ >= wanted || stopped_; })) {
      return std::unexpected(std::string("state: a write has taken over 5 s"));
    }
  }
  if (storeError_) return std::unexpected(*storeError_);
  return {};
}

// The events taken into their records as the store holds them, whoever holds the records'
// leases: those that came together in one transaction (mostUpdatesAtOnce at a time), each
// answered once its group is stored. The records this book holds are brought up to date.
void recordBook::takeSharedEvents(std::vector<incoming>& events,
                                  std::unique_lock<std::mutex>& lock) {
  const std::span<incoming> all(events);
  for (std::size_t from = 0; from < all.size(); from += recordStore::mostUpdatesAtOnce) {
    takeSharedGroup(all.subspan(from, std::min(recordStore::mostUpdatesAtOnce, all.size() - from)),
                    lock);
  }
  leaseSoon_ = true;
  leasesWanted_.notify_all();
}

void recordBook::takeSharedGroup(std::span<incoming> group, std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  std::vector<recordUpdate> updates;
  updates.reserve(group.size());
  // Set again each time the store applies the group, which it may do more than once.
  std::vector<char> taken(group.size(), 1);
  for (std::size_t i = 0; i < group.size(); ++i) {
    const incoming& in = group[i];
    updates.push_back(
        {.monitor = in.event.Monitor.Name,
         .change = [&in, &taken, i](monitorRecord& r) { taken[i] = r.take(in.event, in.at); }});
  }
  const auto started = steady::now();
  auto stored = store_.updateAll(updates, wallClock::now());
  const std::chrono::duration<double> took = steady::now() - started;
  lock.lock();
  ++writeAttempts_;
  observer_.committed(took.count(), !stored);
  if (stored) {
    for (const char t : taken) {
      if (!t) observer_.outOfOrder();
    }
    storedGroup(group, *stored);
  } else {
    refusedGroup(group, stored.error());
  }
  eventsCommitted_ += group.size();
  written_.notify_all();
  deliverAnswers(lock);
}

void recordBook::storedGroup(std::span<incoming> group, std::vector<monitorRecord>& records) {
  storeError_.reset();
  lastWrite_ = steady::now();
  for (std::size_t i = 0; i < group.size(); ++i) {
    answer(std::move(group[i].answer), acceptance::stored);
    const std::string& monitor = group[i].event.Monitor.Name;
    // A monitor's later events in the group come later: its last record is the one kept.
    if (const auto held = entries_.find(monitor); held != entries_.end()) {
      held->second.record = std::move(records[i]);
      schedule(monitor, held->second);
    }
  }
}

void recordBook::refusedGroup(std::span<incoming> group, const std::string& error) {
  storeError_ = error;
  if (const auto count = storeFailures_.note()) {
    log::linef("{}; {} writes failed since the last such line, their events answered 503",
               log::value(error), *count);
  }
  for (incoming& in : group) answer(std::move(in.answer), acceptance::notStored);
}

// What the step found out, taken into the record as stored now (an event another instance took
// in meanwhile included), while the lease is held. The lease is kept only while more work is
// due at once; a record whose lease was lost, or could not be written, is left to whoever leases
// it next, which redoes the step as after a crash.
void recordBook::finishShared(const workJob& job, const stepResult& result) {
  const auto now = wallClock::now();
  stepVerdict verdict;
  auto stored = store_.updateLeased(
      job.monitor, [&](monitorRecord& r) { verdict = r.finish(job.step, result, retries_, now); },
      now, leaseLength);
  bool release = false;
  {
    std::unique_lock lock(mu_);
    entry& e = entries_.at(job.monitor);
    e.busy = false;
    if (job.step == workStep::recover) --recovering_;
    if (!stored || !*stored) {
      log::linef("{} for {}: not written ({}); left to be taken up again",
                 job.record.workName(job.step), log::value(job.monitor),
                 stored ? std::string("the lease on it was lost") : log::value(stored.error()));
      entries_.erase(job.monitor);
      workDue_.notify_all();
      return;
    }
    e.record = std::move(**stored);
    verdict.work = job.record.workName(job.step);
    logVerdict(job, verdict);
    observer_.ended(verdict.outcome);
    const auto step = e.record.nextStep();
    if (step && e.record.dueAt(retries_) <= now && !stopping_) {
      schedule(job.monitor, e);
    } else {
      if (e.dueAt) due_.erase({*e.dueAt, job.monitor});
      entries_.erase(job.monitor);
      release = true;
    }
    workDue_.notify_all();
  }
  if (release) {
    if (auto let = store_.release(job.monitor); !let) {
      log::linef("{}: the lease on {} stays until it runs out", log::value(let.error()),
                 log::value(job.monitor));
    }
  }
}

void recordBook::runLeases() {
  std::unique_lock lock(mu_);
  auto nextRenewal = steady::now() + leaseRenewal;
  auto nextSweep = steady::now();
  while (!stopping_) {
    leasesWanted_.wait_for(lock, leasePoll, [&] { return leaseSoon_ || stopping_; });
    if (stopping_) break;
    leaseSoon_ = false;
    if (steady::now() >= nextRenewal) {
      renewLeases(lock);
      nextRenewal = steady::now() + leaseRenewal;
    }
    leaseDue(lock);
    if (steady::now() >= nextSweep) {
      sweepIdle(lock);
      nextSweep = steady::now() + idleSweep;
    }
  }
}

void recordBook::leaseDue(std::unique_lock<std::mutex>& lock) {
  const std::size_t held = entries_.size();
  if (held >= leasedAtOnce) return;
  const leaseRequest request{
      .most = leasedAtOnce - held,
      .leaseFor = std::chrono::duration_cast<std::chrono::milliseconds>(leaseLength),
      .writeSettle = std::chrono::duration_cast<std::chrono::milliseconds>(retries_.writeSettle),
      .now = wallClock::now()};
  lock.unlock();
  auto leased = store_.leaseDue(request);
  lock.lock();
  if (!leased) {
    storeError_ = leased.error();
    return;
  }
  for (monitorRecord& r : *leased) {
    const std::string monitor = r.monitor;
    auto [it, made] = entries_.try_emplace(monitor);
    entry& e = it->second;
    if (!made && e.busy) continue;  // held already and at work
    e.record = std::move(r);
    e.version = e.written = 1;
    schedule(monitor, e);
  }
}

// The leases still held are renewed; a record whose lease ran out meanwhile is no longer this
// book's (the step at work on it, if any, finds that when it writes).
void recordBook::renewLeases(std::unique_lock<std::mutex>& lock) {
  // Only the records this book holds: one it let go (a step's write that failed) must come due
  // again when its lease runs out, for this instance or another to take up.
  std::vector<std::string> holding;
  holding.reserve(entries_.size());
  for (const auto& [monitor, e] : entries_) holding.push_back(monitor);
  lock.unlock();
  auto held = store_.renewLeases(holding,
                                 std::chrono::duration_cast<std::chrono::milliseconds>(leaseLength),
                                 wallClock::now());
  lock.lock();
  if (!held) {
    storeError_ = held.error();
    return;
  }
  const std::set<std::string> still(held->begin(), held->end());
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (!it->second.busy && !still.contains(it->first)) {
      if (it->second.dueAt) due_.erase({*it->second.dueAt, it->first});
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void recordBook::sweepIdle(std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  auto swept = store_.forgetIdle(wallClock::now() - idleKept);
  lock.lock();
  if (!swept) storeError_ = swept.error();
}

// At a stop: the records held but not at work are let go, for another instance to take at once
// rather than when their leases run out. How many were.
std::size_t recordBook::releaseIdleLeases() {
  std::vector<std::string> idle;
  {
    const std::lock_guard lock(mu_);
    for (const auto& [monitor, e] : entries_) {
      if (!e.busy) idle.push_back(monitor);
    }
  }
  for (const std::string& monitor : idle) (void)store_.release(monitor);
  return idle.size();
}

void recordBook::beginStop(steady::time_point waitsEnd) {
  std::unique_lock lock(mu_);
  stopping_ = true;
  waitsEnd_ = waitsEnd;
  written_.notify_all();
  workDue_.notify_all();
  leasesWanted_.notify_all();
  if (store_.durable()) return;
  for (auto& [monitor, e] : entries_) {
    if (!e.busy) refuseDowns(e);
  }
  deliverAnswers(lock);
}

std::size_t recordBook::finishStop() {
  if (shared_) releaseIdleLeases();
  const std::lock_guard lock(mu_);
  stopped_ = true;
  commitWanted_.notify_all();
  written_.notify_all();
  return static_cast<std::size_t>(
      std::ranges::count_if(entries_, [](const auto& kv) { return !kv.second.record.inLine(); }));
}

bool recordBook::commitsEnded(steady::time_point deadline) {
  std::unique_lock lock(mu_);
  return written_.wait_until(lock, deadline, [&] { return commitsEnded_; });
}

std::size_t recordBook::unwritten() {
  const std::lock_guard lock(mu_);
  return incoming_.size() +
         static_cast<std::size_t>(std::ranges::count_if(
             entries_, [](const auto& kv) { return kv.second.written < kv.second.version; }));
}

bookSummary recordBook::summary() {
  const std::lock_guard lock(mu_);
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
