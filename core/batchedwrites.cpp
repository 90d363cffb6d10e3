#include "core/batchedwrites.hpp"

#include <string_view>
#include <unordered_map>
#include <utility>

namespace tarnwick {

namespace {

using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// After a failed commit, what is left to write waits this long, unless new events come.
constexpr auto afterFailedCommit = 1s;

constexpr std::int64_t downStatus = 0;

}  // namespace

batchedWrites::batchedWrites(recordBook& book, recordStore& store)
    : writePolicy(book), store_(store), durable_(store.durable()) {}

std::expected<std::size_t, std::string> batchedWrites::load() {
  auto records = store_.loadAll();
  if (!records) return std::unexpected(records.error());
  const heldLock lock(book_.mu_);
  std::size_t withWork = 0;
  for (monitorRecord& r : *records) {
    const std::string monitor = r.monitor;
    bookEntry& e = book_.entryFor(monitor);
    e.record = std::move(r);
    e.version = e.written = 1;
    if (!e.record.inLine()) ++withWork;
    book_.schedule(monitor, e);
  }
  book_.lastWrite_ = steady::now();
  return withWork;
}

std::string batchedWrites::storedForm(const kumaWebhook& event) const {
  return durable_ ? storedEvent(event) : std::string();
}

bool batchedWrites::refusesNow(heldLock&) {
  return book_.stopping_ && !durable_;
}

void batchedWrites::changed(heldLock&, const std::string& monitor, bookEntry&) {
  dirty_.insert(monitor);
  book_.commitWanted_.notify_one();
}

std::optional<wallClock::time_point> batchedWrites::idleDue(const bookEntry& e) const {
  if (!e.record.idle()) return std::nullopt;
  return e.record.keptUntil() + std::chrono::milliseconds(1);
}

void batchedWrites::dueWithoutStep(heldLock& lock, const std::string& monitor, bookEntry& e) {
  if (!e.busy) expire(lock, monitor, e);
}

void batchedWrites::expire(heldLock& lock, const std::string& monitor, bookEntry& e) {
  const auto now = wallClock::now();
  const bool letGo = e.record.forgetSolved(now);
  // Written without the record, which the commit then removes from the store and the book.
  if (letGo || e.record.forgettable(now)) book_.changed(lock, monitor, e);
  if (!e.record.forgettable(now)) book_.schedule(monitor, e);
}

void batchedWrites::stopping(heldLock& lock) {
  if (durable_) return;
  for (auto& [monitor, e] : book_.entries_) {
    if (!e.busy) refuseDowns(e);
  }
  book_.deliverAnswers(lock);
}

bool batchedWrites::progress(const workJob& job,
                             const std::function<void(monitorRecord&)>& change) {
  heldLock lock(book_.mu_);
  bookEntry& e = book_.entries_.at(job.monitor);
  change(e.record);
  book_.changed(lock, job.monitor, e);
  const std::uint64_t wanted = e.version;
  const std::uint64_t failures = e.writeFailures;
  const auto settled = [&] {
    book_.mu_.assertHeld();
    return e.written >= wanted || e.writeFailures != failures || book_.stopped_;
  };
  while (!settled()) {
    if (!book_.stopping_) {
      book_.written_.wait(lock.forWaiting());
    } else if (steady::now() < book_.waitsEnd_) {
      book_.written_.wait_until(lock.forWaiting(), book_.waitsEnd_);
    } else {
      break;
    }
  }
  return e.written >= wanted;
}

std::optional<workJob> batchedWrites::finish(const workJob& job, const stepResult& result,
                                             std::optional<std::size_t> goOnWorker) {
  heldLock lock(book_.mu_);
  settle(lock, job, result);
  std::optional<workJob> next;
  if (goOnWorker) {
    next = book_.claimDueNow(job.monitor);
    // An event that comes before this worker is back in take() is still its to take.
    if (!next) book_.idleWorkers_.insert(*goOnWorker);
  }
  book_.deliverAnswers(lock);
  return next;
}

void batchedWrites::settle(heldLock& lock, const workJob& job, const stepResult& result) {
  bookEntry& e = book_.entries_.at(job.monitor);
  const stepVerdict verdict = e.record.finish(job.step, result, book_.retries_, wallClock::now());
  book_.release(job, e);
  book_.changed(lock, job.monitor, e);
  book_.report(job, verdict);
  if (!e.downAnswers.empty()) {
    const acceptance failed = book_.stopping_ ? acceptance::stopping : acceptance::glpiFailed;
    if (job.step == workStep::openTicket || !e.record.wantsTicket) {
      answerDowns(e, result.failure ? failed : acceptance::handled);
    } else if (result.failure) {
      // The down waits behind a recovery GLPI failed: it fails with it.
      answerDowns(e, failed);
    }
  }
  if (book_.stopping_ && !durable_) refuseDowns(e);
  book_.schedule(job.monitor, e);
}

void batchedWrites::answerDowns(bookEntry& e, acceptance a) {
  for (auto& waiting : e.downAnswers) book_.answer(std::move(waiting), a);
  e.downAnswers.clear();
}

void batchedWrites::refuseDowns(bookEntry& e) {
  if (e.downAnswers.empty()) return;
  // Answered 503, those downs are not taken: Kuma counts them as failed.
  answerDowns(e, acceptance::stopping);
  e.record.wantsTicket = false;
}

void batchedWrites::forgetIfIdle(const std::string& monitor) {
  const auto it = book_.entries_.find(monitor);
  if (it == book_.entries_.end()) return;
  const bookEntry& e = it->second;
  if (e.record.forgettable(wallClock::now()) && !e.busy && !e.dueAt && e.downAnswers.empty() &&
      e.version == e.written) {
    book_.entries_.erase(it);
  }
}

batchedWrites::batch batchedWrites::takeBatch() {
  batch b;
  b.events = std::move(book_.incoming_);
  book_.incoming_.clear();
  // Each record as the store is to hold it: as it is now, with this batch's events taken.
  std::unordered_map<std::string_view, std::size_t> rows;
  rows.reserve(dirty_.size() + b.events.size());
  const auto rowOf = [&](const std::string& monitor) -> recordWrite& {
    book_.mu_.assertHeld();
    const auto [it, made] = rows.try_emplace(monitor, b.writes.size());
    if (made) {
      const auto known = book_.entries_.find(monitor);
      recordWrite w{.monitor = monitor, .record = std::nullopt, .event = {}};
      if (known != book_.entries_.end()) w.record = known->second.record;
      b.versions.push_back(known == book_.entries_.end() ? 0 : known->second.version);
      b.writes.push_back(std::move(w));
    }
    return b.writes[it->second];
  };
  for (const std::string& monitor : dirty_) rowOf(monitor);
  for (bookEvent& in : b.events) {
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

void batchedWrites::committedBatch(batch& b) {
  book_.storeError_.reset();
  book_.lastWrite_ = steady::now();
  // Records that did not change while the batch was written are now as the store holds them.
  std::vector<bool> unchanged(b.writes.size());
  std::unordered_map<std::string_view, std::size_t> rows;
  rows.reserve(b.writes.size());
  for (std::size_t i = 0; i < b.writes.size(); ++i) {
    const auto it = book_.entries_.find(b.writes[i].monitor);
    unchanged[i] =
        it == book_.entries_.end() ? b.versions[i] == 0 : it->second.version == b.versions[i];
    rows.emplace(b.writes[i].monitor, i);
  }
  for (bookEvent& in : b.events) {
    if (book_.stopping_ && !durable_) {
      book_.answer(std::move(in.answer), acceptance::stopping);
      unchanged[rows.at(in.event.Monitor.Name)] = false;
      continue;
    }
    takeEvent(in);
  }
  for (std::size_t i = 0; i < b.writes.size(); ++i) {
    const std::string& monitor = b.writes[i].monitor;
    if (unchanged[i]) {
      dirty_.erase(monitor);
      if (const auto it = book_.entries_.find(monitor); it != book_.entries_.end()) {
        it->second.written = it->second.version;
      }
    }
    forgetIfIdle(monitor);
  }
  book_.eventsCommitted_ += b.events.size();
  book_.written_.notify_all();
}

// A committed event taken into its record; answered now when the store holds it, and for a down
// without a durable store, once GLPI holds its ticket.
void batchedWrites::takeEvent(bookEvent& in) {
  const std::string& monitor = in.event.Monitor.Name;
  bookEntry& e = book_.entryFor(monitor);
  if (!e.record.take(in.event, in.at)) {
    book_.observer_.outOfOrder();
    book_.answer(std::move(in.answer), durable_ ? acceptance::stored : acceptance::handled);
    return;
  }
  ++e.version;
  if (durable_) {
    book_.answer(std::move(in.answer), acceptance::stored);
  } else if (in.event.Heartbeat.Status == downStatus) {
    e.downAnswers.push_back(std::move(in.answer));
  } else {
    book_.answer(std::move(in.answer), acceptance::handled);
  }
  // An up drops the down still waiting for its ticket: that outage is over.
  if (!e.record.wantsTicket && !e.busy) answerDowns(e, acceptance::handled);
  book_.schedule(monitor, e);
}

void batchedWrites::failedBatch(batch& b, const std::string& error) {
  const acceptance refused = store_.fileGone() ? acceptance::storeGone : acceptance::notStored;
  for (bookEvent& in : b.events) book_.answer(std::move(in.answer), refused);
  for (const recordWrite& w : b.writes) {
    const auto it = book_.entries_.find(w.monitor);
    if (it != book_.entries_.end()) ++it->second.writeFailures;
  }
  book_.eventsCommitted_ += b.events.size();
  book_.noteFailedWrite(error);
  book_.written_.notify_all();
}

void batchedWrites::runCommits() {
  heldLock lock(book_.mu_);
  for (;;) {
    book_.commitWanted_.wait(lock.forWaiting(), [&] {
      book_.mu_.assertHeld();
      return !book_.incoming_.empty() || !dirty_.empty() || book_.probeWanted_ || book_.stopped_;
    });
    if (book_.incoming_.empty() && dirty_.empty()) {
      if (book_.probeIfWanted(lock)) continue;
      if (book_.stopped_) return;
    }
    if (writeBatch(lock)) continue;
    if (book_.stopped_) return;
    book_.commitWanted_.wait_for(lock.forWaiting(), afterFailedCommit, [&] {
      book_.mu_.assertHeld();
      return book_.stopped_ || !book_.incoming_.empty();
    });
  }
}

// One batch written, its events answered; whether it went well.
bool batchedWrites::writeBatch(heldLock& lock) {
  batch b = takeBatch();
  const auto started = steady::now();
  auto done = lock.unlocked([&] { return store_.write(b.writes); });
  const std::chrono::duration<double> took = steady::now() - started;
  ++book_.writeAttempts_;
  book_.observer_.committed(took.count(), !done);
  if (done) {
    committedBatch(b);
    if (std::exchange(rewritingAll_, false)) {
      log::linef("state file made anew: every record written there again ({} records)",
                 b.writes.size());
    }
    book_.deliverAnswers(lock);
    return true;
  }
  failedBatch(b, done.error());
  if (store_.takeMadeAnew()) {
    rewritingAll_ = true;
    for (const auto& [monitor, e] : book_.entries_) dirty_.insert(monitor);
  }
  book_.deliverAnswers(lock);
  return false;
}

std::expected<void, std::string> batchedWrites::storeReady() {
  if (!durable_) return {};
  return book_.probeStore();
}

}  // namespace tarnwick
