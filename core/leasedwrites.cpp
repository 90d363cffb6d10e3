#include "core/leasedwrites.hpp"

#include <algorithm>
#include <set>

namespace tarnwick {

namespace {

using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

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

leasedWrites::leasedWrites(recordBook& book, recordStore& store)
    : writePolicy(book), store_(store) {}

std::expected<std::size_t, std::string> leasedWrites::load() {
  // The work left is leased as it comes due, by whichever instance asks first.
  const heldLock lock(book_.mu_);
  book_.lastWrite_ = steady::now();
  return 0;
}

void leasedWrites::changed(heldLock&, const std::string&, bookEntry& e) {
  // Written at once, under the lease, by the step that changed it.
  e.written = e.version;
}

void leasedWrites::stopping(heldLock&) {
  leasesWanted_.notify_all();
}

bool leasedWrites::progress(const workJob& job, const std::function<void(monitorRecord&)>& change) {
  // The lease is renewed with the change: the write that follows has all of it.
  const auto asked = steady::now();
  auto stored = store_.updateLeased(job.monitor, change, wallClock::now(), leaseLength);
  const bool roomLeft = steady::now() - asked < leaseLength - writeRoom;
  const heldLock lock(book_.mu_);
  if (!stored || !*stored || book_.stopped_) {
    if (!stored) book_.storeError_ = stored.error();
    return false;
  }
  book_.entries_.at(job.monitor).record = std::move(**stored);
  return roomLeft;
}

std::optional<workJob> leasedWrites::finish(const workJob& job, const stepResult& result,
                                            std::optional<std::size_t> goOnWorker) {
  if (finishLeased(job, result)) {
    if (auto let = store_.release(job.monitor); !let) {
      log::linef("{}: the lease on {} stays until it runs out", log::value(let.error()),
                 log::value(job.monitor));
    }
  }
  if (goOnWorker) {
    const heldLock lock(book_.mu_);
    book_.idleWorkers_.insert(*goOnWorker);
  }
  return std::nullopt;
}

// What the step found out, taken into the record as stored now (an event another instance took
// in meanwhile included), while the lease is held. The lease is kept only while more work is
// due at once; a record whose lease was lost, or could not be written, is left to whoever leases
// it next, which redoes the step as after a crash.
bool leasedWrites::finishLeased(const workJob& job, const stepResult& result) {
  const auto now = wallClock::now();
  stepVerdict verdict;
  auto stored = store_.updateLeased(
      job.monitor,
      [&](monitorRecord& r) { verdict = r.finish(job.step, result, book_.retries_, now); }, now,
      leaseLength);
  const heldLock lock(book_.mu_);
  bookEntry& e = book_.entries_.at(job.monitor);
  book_.release(job, e);
  book_.workDue_.notify_all();
  if (!stored || !*stored) {
    log::linef("{} for {}: not written ({}); left to be taken up again",
               job.record.workName(job.step), log::value(job.monitor),
               stored ? std::string("the lease on it was lost") : log::value(stored.error()));
    book_.entries_.erase(job.monitor);
    return false;
  }
  e.record = std::move(**stored);
  book_.report(job, verdict);
  const auto step = e.record.nextStep();
  if (step && e.record.dueAt(book_.retries_) <= now && !book_.stopping_) {
    book_.schedule(job.monitor, e);
    return false;
  }
  book_.unschedule(job.monitor, e);
  book_.entries_.erase(job.monitor);
  return true;
}

void leasedWrites::runCommits() {
  heldLock lock(book_.mu_);
  for (;;) {
    book_.commitWanted_.wait(lock.forWaiting(), [&] {
      book_.mu_.assertHeld();
      return !book_.incoming_.empty() || book_.probeWanted_ || book_.stopped_;
    });
    if (book_.incoming_.empty()) {
      if (book_.probeIfWanted(lock)) continue;
      if (book_.stopped_) return;
    }
    auto events = std::move(book_.incoming_);
    book_.incoming_.clear();
    takeEvents(lock, events);
  }
}

// The events taken into their records as the store holds them, whoever holds the records'
// leases: those that came together in one transaction (mostUpdatesAtOnce at a time), each
// answered once its group is stored. The records this book holds are brought up to date.
void leasedWrites::takeEvents(heldLock& lock, std::vector<bookEvent>& events) {
  const std::span<bookEvent> all(events);
  for (std::size_t from = 0; from < all.size(); from += recordStore::mostUpdatesAtOnce) {
    takeGroup(lock, all.subspan(from, std::min(recordStore::mostUpdatesAtOnce, all.size() - from)));
  }
  leaseSoon_ = true;
  leasesWanted_.notify_all();
}

void leasedWrites::takeGroup(heldLock& lock, std::span<bookEvent> group) {
  std::vector<recordUpdate> updates;
  updates.reserve(group.size());
  // Set again each time the store applies the group, which it may do more than once.
  std::vector<char> taken(group.size(), 1);
  for (std::size_t i = 0; i < group.size(); ++i) {
    const bookEvent& in = group[i];
    updates.push_back(
        {.monitor = in.event.Monitor.Name,
         .change = [&in, &taken, i](monitorRecord& r) { taken[i] = r.take(in.event, in.at); }});
  }
  const auto started = steady::now();
  auto stored = lock.unlocked([&] { return store_.updateAll(updates, wallClock::now()); });
  const std::chrono::duration<double> took = steady::now() - started;
  ++book_.writeAttempts_;
  book_.observer_.committed(took.count(), !stored);
  if (stored) {
    for (const char t : taken) {
      if (!t) book_.observer_.outOfOrder();
    }
    storedGroup(group, *stored);
  } else {
    refusedGroup(group, stored.error());
  }
  book_.eventsCommitted_ += group.size();
  book_.written_.notify_all();
  book_.deliverAnswers(lock);
}

void leasedWrites::storedGroup(std::span<bookEvent> group, std::vector<monitorRecord>& records) {
  book_.storeError_.reset();
  book_.lastWrite_ = steady::now();
  for (std::size_t i = 0; i < group.size(); ++i) {
    book_.answer(std::move(group[i].answer), acceptance::stored);
    const std::string& monitor = group[i].event.Monitor.Name;
    // A monitor's later events in the group come later: its last record is the one kept.
    if (const auto held = book_.entries_.find(monitor); held != book_.entries_.end()) {
      held->second.record = std::move(records[i]);
      book_.schedule(monitor, held->second);
    }
  }
}

void leasedWrites::refusedGroup(std::span<bookEvent> group, const std::string& error) {
  book_.noteFailedWrite(error);
  for (bookEvent& in : group) book_.answer(std::move(in.answer), acceptance::notStored);
}

void leasedWrites::runBeside() {
  heldLock lock(book_.mu_);
  auto nextRenewal = steady::now() + leaseRenewal;
  auto nextSweep = steady::now();
  while (!book_.stopping_) {
    leasesWanted_.wait_for(lock.forWaiting(), leasePoll, [&] {
      book_.mu_.assertHeld();
      return leaseSoon_ || book_.stopping_;
    });
    if (book_.stopping_) break;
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

void leasedWrites::leaseDue(heldLock& lock) {
  const std::size_t held = book_.entries_.size();
  if (held >= leasedAtOnce) return;
  const leaseRequest request{
      .most = leasedAtOnce - held,
      .leaseFor = std::chrono::duration_cast<std::chrono::milliseconds>(leaseLength),
      .writeSettle =
          std::chrono::duration_cast<std::chrono::milliseconds>(book_.retries_.writeSettle),
      .now = wallClock::now()};
  auto leased = lock.unlocked([&] { return store_.leaseDue(request); });
  if (!leased) {
    book_.storeError_ = leased.error();
    return;
  }
  for (monitorRecord& r : *leased) {
    const std::string monitor = r.monitor;
    auto [it, made] = book_.entries_.try_emplace(monitor);
    bookEntry& e = it->second;
    if (!made && e.busy) continue;  // held already and at work
    e.record = std::move(r);
    e.version = e.written = 1;
    book_.schedule(monitor, e);
  }
}

// The leases still held are renewed; a record whose lease ran out meanwhile is no longer this
// book's (the step at work on it, if any, finds that when it writes).
void leasedWrites::renewLeases(heldLock& lock) {
  // Only the records this book holds: one it let go (a step's write that failed) must come due
  // again when its lease runs out, for this instance or another to take up.
  std::vector<std::string> holding;
  holding.reserve(book_.entries_.size());
  for (const auto& [monitor, e] : book_.entries_) holding.push_back(monitor);
  auto held = lock.unlocked([&] {
    return store_.renewLeases(holding,
                              std::chrono::duration_cast<std::chrono::milliseconds>(leaseLength),
                              wallClock::now());
  });
  if (!held) {
    book_.storeError_ = held.error();
    return;
  }
  const std::set<std::string> still(held->begin(), held->end());
  for (auto it = book_.entries_.begin(); it != book_.entries_.end();) {
    if (!it->second.busy && !still.contains(it->first)) {
      book_.unschedule(it->first, it->second);
      it = book_.entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void leasedWrites::sweepIdle(heldLock& lock) {
  auto swept = lock.unlocked([&] { return store_.forgetIdle(wallClock::now() - idleKept); });
  if (!swept) book_.storeError_ = swept.error();
}

// At a stop: the records held but not at work are let go, for another instance to take at once
// rather than when their leases run out. How many were.
std::size_t leasedWrites::releaseIdleLeases() {
  std::vector<std::string> idle;
  {
    const heldLock lock(book_.mu_);
    for (const auto& [monitor, e] : book_.entries_) {
      if (!e.busy) idle.push_back(monitor);
    }
  }
  for (const std::string& monitor : idle) (void)store_.release(monitor);
  return idle.size();
}

}  // namespace tarnwick
