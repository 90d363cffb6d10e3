/*
 * Parses how long failed work may be retried, and keeps at most one pending retry per monitor.
 * begin records an entry and arms its timer; when it fires, the launcher runs on the queue's own
 * thread with the entry's id. Whoever does the work hands that id back through done, which drops
 * the entry, or failed, which arms a longer wait or gives up. The entries are shared under mu_,
 * and an id that is no longer the monitor's current one is ignored.
 */
#include "cmd/bridge/retry.hpp"

#include <algorithm>
#include <charconv>

#include "lib/log.hpp"

namespace tarnwick {

// Adds up number and unit pairs: "1h30m" gives 3600 + 1800 = 5400 s. A number without a unit, as
// in "30", is invalid.
std::expected<std::chrono::seconds, std::string> parseRetryFor(std::string_view text) {
  const auto invalid = [&] {
    return std::unexpected(fmt::format(
        "BRIDGE_RETRY_FOR: invalid duration \"{}\" (write e.g. 30m, 1h or 0)", log::value(text)));
  };
  if (text.empty() || text == "0") return std::chrono::seconds(0);
  std::chrono::seconds total{0};
  std::string_view rest = text;
  while (!rest.empty()) {
    std::int64_t amount = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), amount);
    if (ec != std::errc() || end == rest.data() || end == rest.data() + rest.size()) {
      return invalid();
    }
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    std::int64_t unit = 0;
    switch (rest.front()) {
      case 's':
        unit = 1;
        break;
      case 'm':
        unit = 60;
        break;
      case 'h':
        unit = 3600;
        break;
      default:
        return invalid();
    }
    rest.remove_prefix(1);
    constexpr std::int64_t aYear = 366LL * 24 * 3600;
    // Dividing the limit, before multiplying, keeps amount * unit from overflowing.
    if (amount < 0 || amount > aYear / unit) return invalid();
    total += std::chrono::seconds(amount * unit);
    if (total.count() > aYear) return invalid();
  }
  return total;
}

// The work guard keeps run() from returning while no timer is pending.
retryQueue::retryQueue(retryPolicy policy)
    : policy_(std::move(policy)), keepRunning_(boost::asio::make_work_guard(timers_)) {
  if (enabled()) thread_ = std::thread([this] { timers_.run(); });
}

retryQueue::~retryQueue() {
  {
    const std::lock_guard lock(mu_);
    pending_.clear();  // cancels every timer
  }
  // The lock is released by now, so a launcher still running can call into the queue while join
  // waits for it.
  keepRunning_.reset();
  timers_.stop();
  if (thread_.joinable()) thread_.join();
}

// Called with mu_ held. The handler copies the launcher and id, since the entry may be replaced or
// erased before it runs.
void retryQueue::arm(const std::string& monitor, entry& e) {
  log::linef("retrying {} for {} in {}s", e.what, log::value(monitor),
             std::chrono::duration_cast<std::chrono::seconds>(e.delay).count());
  e.timer = std::make_unique<boost::asio::steady_timer>(timers_, e.delay);
  e.timer->async_wait([launch = e.launch, id = e.id](const boost::system::error_code& ec) {
    if (!ec) launch(id);
  });
}

void retryQueue::begin(const std::string& monitor, std::string what, launcher launch) {
  if (!enabled()) return;
  const std::lock_guard lock(mu_);
  // A monitor already pending is let through at the limit: replacing its entry adds none.
  if (!pending_.contains(monitor) && pending_.size() >= policy_.mostPending) {
    log::linef("retry of {} for {} dropped: {} retries pending already", what, log::value(monitor),
               pending_.size());
    gaveUp();
    return;
  }
  entry& e = pending_[monitor];
  // The new id makes reports from the replaced attempt count for nothing.
  e = entry{.id = ++lastId_,
            .what = std::move(what),
            .giveUpAt = clock::now() + policy_.retryFor,
            .delay = policy_.firstDelay,
            .launch = std::move(launch),
            .timer = nullptr};
  arm(monitor, e);
  pendingChanged(pending_.size());
}

// Lets a launched attempt find out whether it was cancelled or replaced: a handler already queued
// still runs after its timer is destroyed.
bool retryQueue::current(const std::string& monitor, std::uint64_t id) {
  const std::lock_guard lock(mu_);
  const auto it = pending_.find(monitor);
  return it != pending_.end() && it->second.id == id;
}

void retryQueue::done(const std::string& monitor, std::uint64_t id) {
  const std::lock_guard lock(mu_);
  const auto it = pending_.find(monitor);
  if (it == pending_.end() || it->second.id != id) return;
  log::linef("retry of {} for {} done", it->second.what, log::value(monitor));
  pending_.erase(it);
  pendingChanged(pending_.size());
}

void retryQueue::failed(const std::string& monitor, std::uint64_t id) {
  const std::lock_guard lock(mu_);
  const auto it = pending_.find(monitor);
  if (it == pending_.end() || it->second.id != id) return;
  entry& e = it->second;
  e.delay = std::min<clock::duration>(2 * e.delay, policy_.longestDelay);
  // giveUpAt stays as begin set it. With 50 s left and a next delay of 60 s, the entry is dropped
  // now, not after the wait.
  if (clock::now() + e.delay > e.giveUpAt) {
    log::linef("gave up retrying {} for {} after {}", e.what, log::value(monitor),
               policy_.retryForText);
    pending_.erase(it);
    gaveUp();
    pendingChanged(pending_.size());
    return;
  }
  arm(monitor, e);
}

void retryQueue::cancel(const std::string& monitor) {
  const std::lock_guard lock(mu_);
  if (pending_.erase(monitor) > 0) pendingChanged(pending_.size());
}

std::size_t retryQueue::pending() {
  const std::lock_guard lock(mu_);
  return pending_.size();
}

}  // namespace tarnwick
