#pragma once
// What one client may hold of a server. Connections and the bytes of bodies being read are
// counted per client address (an IPv4 address, or an IPv6 /64; IPv4 seen through a dual-stack
// socket counts as IPv4), and an address may hold at most a share of each: past its share of
// connections, that address's connection that has waited longest since it began a request (or
// was accepted) is closed for the new one; past its share of body bytes, the request that asks
// for more is refused. A crowd from one address then never takes what another address needs.
// At the server's cap, an address that holds many connections gives way to one that holds few
// (clientBudgets::yieldTo), so that a crowd from a few addresses never locks out the rest.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include <boost/asio/ip/address.hpp>

namespace tarnwick::http {

// An IPv4 address, or the first 64 bits of an IPv6 one, as 16 bytes.
struct clientKey {
  std::array<std::uint8_t, 16> bytes{};
  // Spelt out: libc++ 16, which the fuzz build uses, has no three-way comparison for arrays.
  bool operator==(const clientKey& other) const { return std::ranges::equal(bytes, other.bytes); }
  bool operator<(const clientKey& other) const {
    return std::ranges::lexicographical_compare(bytes, other.bytes);
  }
};
clientKey clientOf(const boost::asio::ip::address& address);

struct clientKeyHash {
  std::size_t operator()(const clientKey& key) const;
};

// A connection as its serving thread finds it again: which serving context, which connection.
struct connectionRef {
  std::size_t place = 0;
  std::uint64_t id = 0;
};

class clientBudgets;

// One connection as its address's budget counts it, from its accept until it is closed.
class clientSlot {
 public:
  clientSlot() = default;
  clientSlot(clientSlot&& other) noexcept;
  clientSlot& operator=(clientSlot&& other) noexcept;
  clientSlot(const clientSlot&) = delete;
  clientSlot& operator=(const clientSlot&) = delete;
  ~clientSlot();

  // Whether it counts against a budget (a refused newcomer does not).
  bool counted() const { return budgets_ != nullptr; }

  // The connection began a request: of its address's connections, it has waited least.
  void active();
  // Its request is being handled (true), or its answer went out (false): while it is, a
  // newcomer at the server's cap does not take its place.
  void handling(bool on);
  // The body bytes the connection holds now; false, holding what it held, when that would pass
  // its address's share.
  bool holdBody(std::size_t bytes);

 private:
  friend class clientBudgets;
  struct node {
    connectionRef ref;
    bool leaving = false;  // chosen to be closed: no longer a choice
    bool handled = false;  // its request is being handled
  };
  void release();

  clientBudgets* budgets_ = nullptr;
  clientKey key_{};
  std::list<node>::iterator at_{};
  std::size_t body_ = 0;
};

class clientBudgets {
 public:
  // The shares: of a cap of `connections` and a bound of `bodyBytes`, a quarter each, and never
  // less than enough for a monitoring server's few connections and bodies (or all of a bound
  // smaller than that).
  clientBudgets(std::size_t connections, std::size_t bodyBytes);

  struct admission {
    clientSlot slot;                     // empty: the newcomer is to be closed
    std::optional<connectionRef> evict;  // the address's connection to close for it
  };
  // Counts a new connection of the address. At its share, the address's connection that has
  // waited longest is named to be closed; when all of them are being closed already, the
  // newcomer is refused.
  admission admit(const clientKey& key, connectionRef ref);

  // For a newcomer past the server's cap when no connection may be closed by the cap's own order
  // (every one heard from within a second, or being handled): the connection to close for it,
  // the one waiting longest, not being handled, of the address holding the most connections,
  // when that address holds more than a monitoring server ever needs (the least share, 16) and
  // more than the newcomer's own. Nothing when there is none: the newcomer is then closed.
  std::optional<connectionRef> yieldTo(const clientSlot& newcomer);

  std::size_t connectionShare() const { return connectionShare_; }
  std::size_t bodyShare() const { return bodyShare_; }

 private:
  friend class clientSlot;
  struct usage {
    std::size_t connections = 0;
    std::size_t bodyBytes = 0;
    std::list<clientSlot::node> waiting;  // longest since its last request first
    std::list<clientSlot::node> leaving;
  };
  using holding = std::pair<std::size_t, clientKey>;  // connections not leaving, address

  // Keeps `held_` in step after the address's waiting list changed from `before` nodes.
  void moved(const clientKey& key, std::size_t before, std::size_t now);

  const std::size_t connectionShare_;
  const std::size_t bodyShare_;
  std::mutex mu_;  // guards clients_ and held_
  std::unordered_map<clientKey, usage, clientKeyHash> clients_;
  std::set<holding> held_;  // every address holding connections not leaving, fewest first
};

}  // namespace tarnwick::http
