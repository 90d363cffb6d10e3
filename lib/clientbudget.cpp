/*
 * Counts connections and body bytes per client key, under one mutex. admit adds a list node for a
 * connection and hands back a clientSlot with an iterator to it; the slot's later calls and its
 * destructor work through that iterator. A node moves between waiting and leaving by splice, which
 * keeps the iterator valid. held_ mirrors the size of each non-empty waiting list, so a change of
 * that size must go through moved under the same lock. Slots keep a plain pointer to the budgets,
 * which must outlive them.
 */
#include "lib/clientbudget.hpp"

#include <algorithm>
#include <utility>

namespace tarnwick::http {

namespace {

// A monitoring server keeps one connection open and sends a few KiB at a time; this leaves it
// room many times over.
constexpr std::size_t leastConnections = 16;
constexpr std::size_t leastBodyBytes = 2 << 20;

}  // namespace

clientKey clientOf(const boost::asio::ip::address& address) {
  clientKey key;
  if (address.is_v4()) {
    const auto v4 = address.to_v4().to_bytes();
    key.bytes[10] = key.bytes[11] = 0xff;  // as ::ffff:a.b.c.d
    std::copy(v4.begin(), v4.end(), key.bytes.begin() + 12);
    return key;
  }
  const auto v6 = address.to_v6();
  // Without this, mapped clients would share one key, since their first eight bytes are all zero.
  if (v6.is_v4_mapped())
    return clientOf(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
  const auto bytes = v6.to_bytes();
  std::copy(bytes.begin(), bytes.begin() + 8, key.bytes.begin());
  return key;
}

std::size_t clientKeyHash::operator()(const clientKey& key) const {
  std::size_t h = 1469598103934665603ULL;
  for (const std::uint8_t b : key.bytes) h = (h ^ b) * 1099511628211ULL;
  return h;
}

// With 1000 connections the share is max(250, 16) = 250; with 40 it is 16; with 10 it is the whole
// 10.
clientBudgets::clientBudgets(std::size_t connections, std::size_t bodyBytes)
    : connectionShare_(std::max(connections / 4, std::min(connections, leastConnections))),
      bodyShare_(std::max(bodyBytes / 4, std::min(bodyBytes, leastBodyBytes))) {}

clientBudgets::admission clientBudgets::admit(const clientKey& key, connectionRef ref) {
  const std::lock_guard lock(mu_);
  usage& u = clients_[key];
  const std::size_t before = u.waiting.size();
  admission out;
  // connections also counts those leaving, so it can stand above the share until the evicted ones
  // are released.
  if (u.connections >= connectionShare_) {
    if (u.waiting.empty()) return out;
    out.evict = u.waiting.front().ref;
    u.waiting.front().leaving = true;
    u.leaving.splice(u.leaving.end(), u.waiting, u.waiting.begin());
  }
  ++u.connections;
  u.waiting.push_back({.ref = ref});
  // After an eviction one node left and one came, so the size is unchanged and held_ needs no
  // update.
  moved(key, before, u.waiting.size());
  out.slot.budgets_ = this;
  out.slot.key_ = key;
  out.slot.at_ = std::prev(u.waiting.end());
  return out;
}

std::optional<connectionRef> clientBudgets::yieldTo(const clientSlot& newcomer) {
  if (newcomer.budgets_ != this) return std::nullopt;
  const std::lock_guard lock(mu_);
  const std::size_t mine = clients_.at(newcomer.key_).waiting.size();
  // The newcomer is already in its own address's count. If that is 20, another address must hold
  // at least 21.
  const std::size_t least = std::max(leastConnections, mine);
  for (auto it = held_.rbegin(); it != held_.rend() && it->first > least; ++it) {
    const clientKey key = it->second;
    usage& u = clients_.at(key);
    const auto chosen = std::ranges::find(u.waiting, false, &clientSlot::node::handled);
    if (chosen == u.waiting.end()) continue;
    const std::size_t before = u.waiting.size();
    chosen->leaving = true;
    const connectionRef ref = chosen->ref;
    u.leaving.splice(u.leaving.end(), u.waiting, chosen);
    moved(key, before, u.waiting.size());
    return ref;
  }
  return std::nullopt;
}

void clientBudgets::moved(const clientKey& key, std::size_t before, std::size_t now) {
  if (before == now) return;
  if (before == 0) {
    held_.insert({now, key});
    return;
  }
  // Elements of a set cannot be changed in place, so the entry is taken out, given its new count
  // and put back. `before` must be the exact old size, or no entry is found.
  auto node = held_.extract({before, key});
  if (now == 0) return;
  node.value().first = now;
  held_.insert(std::move(node));
}

clientSlot::clientSlot(clientSlot&& other) noexcept
    : budgets_(std::exchange(other.budgets_, nullptr)),
      key_(other.key_),
      at_(other.at_),
      body_(std::exchange(other.body_, 0)) {}

clientSlot& clientSlot::operator=(clientSlot&& other) noexcept {
  if (this != &other) {
    release();
    budgets_ = std::exchange(other.budgets_, nullptr);
    key_ = other.key_;
    at_ = other.at_;
    body_ = std::exchange(other.body_, 0);
  }
  return *this;
}

clientSlot::~clientSlot() {
  release();
}

void clientSlot::release() {
  if (!budgets_) return;
  const std::lock_guard lock(budgets_->mu_);
  const auto it = budgets_->clients_.find(key_);
  clientBudgets::usage& u = it->second;
  // A node must be erased from the list that owns it, and only the waiting list is mirrored in
  // held_.
  if (at_->leaving) {
    u.leaving.erase(at_);
  } else {
    const std::size_t before = u.waiting.size();
    u.waiting.erase(at_);
    budgets_->moved(key_, before, u.waiting.size());
  }
  --u.connections;
  u.bodyBytes -= body_;
  // The last release drops the entry, so clients_ does not keep addresses that have gone.
  if (u.connections == 0) budgets_->clients_.erase(it);
  budgets_ = nullptr;
  body_ = 0;
}

void clientSlot::active() {
  if (!budgets_) return;
  const std::lock_guard lock(budgets_->mu_);
  clientBudgets::usage& u = budgets_->clients_.at(key_);
  if (!at_->leaving) u.waiting.splice(u.waiting.end(), u.waiting, at_);
}

void clientSlot::handling(bool on) {
  if (!budgets_) return;
  const std::lock_guard lock(budgets_->mu_);
  at_->handled = on;
}

bool clientSlot::holdBody(std::size_t bytes) {
  if (!budgets_) return true;
  const std::lock_guard lock(budgets_->mu_);
  clientBudgets::usage& u = budgets_->clients_.at(key_);
  const std::size_t others = u.bodyBytes - body_;
  // `bytes` is the new total, not an increase, and shrinking is never refused. With a share of 8,
  // others at 6 and 1 held here, asking for 3 gives 9: refused, and 1 stays held.
  if (bytes > body_ && others + bytes > budgets_->bodyShare_) return false;
  u.bodyBytes = others + bytes;
  body_ = bytes;
  return true;
}

}  // namespace tarnwick::http
