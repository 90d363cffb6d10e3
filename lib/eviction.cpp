#include "lib/eviction.hpp"

namespace tarnwick::http {

namespace {

// Half of the 64 descriptors kept for everything but connections (processlimits.cpp).
constexpr std::size_t closingSlack = 32;

}  // namespace

void heardOrder::listen(evictable& c) {
  if (c.inHeard.is_linked() || c.evicted) return;
  const bool first = order_.empty();
  order_.push_back(c);
  if (first) publishOldest();
}

void heardOrder::stopListening(evictable& c) {
  if (!c.inHeard.is_linked()) return;
  const bool wasOldest = &order_.front() == &c;
  order_.erase(order_.iterator_to(c));
  if (wasOldest) publishOldest();
}

void heardOrder::heard(evictable& c, steadyClock::time_point now) {
  c.lastHeard = now;
  if (!c.inHeard.is_linked()) return;
  const bool wasOldest = &order_.front() == &c;
  order_.erase(order_.iterator_to(c));
  order_.push_back(c);
  if (wasOldest) publishOldest();
}

void heardOrder::evict(evictable& c) {
  stopListening(c);
  c.evicted = true;
}

evictable* heardOrder::evictOldest(steadyClock::time_point heardSince) {
  if (order_.empty() || order_.front().lastHeard > heardSince) return nullptr;
  evictable& oldest = order_.front();
  evict(oldest);
  return &oldest;
}

std::optional<steadyClock::time_point> heardOrder::oldestHeard() const {
  const auto since = oldest_.load(std::memory_order_relaxed);
  if (since == nobody) return std::nullopt;
  return steadyClock::time_point(steadyClock::duration(since));
}

void heardOrder::publishOldest() {
  oldest_.store(order_.empty() ? nobody : order_.front().lastHeard.time_since_epoch().count(),
                std::memory_order_relaxed);
}

bool pastCap(std::size_t open, std::size_t cap) {
  return open > cap;
}

bool acceptWaits(std::size_t open, std::size_t cap) {
  return open > cap + closingSlack;
}

}  // namespace tarnwick::http
