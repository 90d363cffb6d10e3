#pragma once
// Which connection is closed to make room when the front is at its connection cap. A crowd of
// slow or silent clients must not lock out a monitoring server that sends at its normal pace,
// so the one heard from least recently goes first, never one heard from just now, nor one whose
// request is being handled. Kept apart from the sockets so that this order can be checked
// without threads or clients; no function here does any I/O. Each client address's own share
// of the connections is counted in clientbudget.hpp.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <limits>
#include <optional>

#include <boost/intrusive/list.hpp>

namespace tarnwick::http {

using steadyClock = std::chrono::steady_clock;

// A connection as the eviction order counts it.
struct evictable {
  boost::intrusive::list_member_hook<> inHeard;
  steadyClock::time_point lastHeard{};  // when its client last sent bytes, or was accepted
  bool evicted = false;                 // closed to make room: never a choice again
};

// The connections of one serving context that may be closed to make room (those whose client is
// to send), heard from least recently first. Only its serving thread changes it; any thread may
// ask when the first was last heard from. The connections are linked in, not copied: hearing
// from one, which every read does, allocates nothing.
class heardOrder {
 public:
  heardOrder() = default;
  heardOrder(const heardOrder&) = delete;
  heardOrder& operator=(const heardOrder&) = delete;

  // Its client is to send: it may be closed to make room from now on, unless it was already.
  void listen(evictable& c);
  // Its request is being handled, or it is leaving: it is no choice.
  void stopListening(evictable& c);
  // Bytes came from its client.
  void heard(evictable& c, steadyClock::time_point now);

  // Marks it closed and out of the order for good.
  void evict(evictable& c);
  // The one heard from least recently, marked closed, unless even that one was heard from after
  // `heardSince`: a request coming in at a client's normal pace is never the one closed.
  evictable* evictOldest(steadyClock::time_point heardSince);

  // When the one heard from least recently was last heard from; nothing when none may be
  // closed. From any thread.
  std::optional<steadyClock::time_point> oldestHeard() const;

  // Each one that may be closed, least recently heard first; `visit` may evict the one it is
  // given.
  template <typename Visit>
  void forEach(Visit visit) {
    for (auto it = order_.begin(); it != order_.end();) visit(*it++);
  }

 private:
  using list = boost::intrusive::list<
      evictable,
      boost::intrusive::member_hook<evictable, boost::intrusive::list_member_hook<>,
                                    &evictable::inHeard>,
      boost::intrusive::constant_time_size<false>>;
  static constexpr steadyClock::rep nobody = std::numeric_limits<steadyClock::rep>::max();

  void publishOldest();

  list order_;
  std::atomic<steadyClock::rep> oldest_{nobody};
};

// Of the serving contexts, the one whose connection is to make room, given when each one's
// least recently heard connection was (heardOrder::oldestHeard): the one heard from least
// recently of all, unless even it was heard from after `heardSince`.
template <typename Oldest>
std::optional<std::size_t> leastHeardPlace(const Oldest& oldestOfEach,
                                           steadyClock::time_point heardSince) {
  std::optional<std::size_t> chosen;
  std::optional<steadyClock::time_point> since;
  std::size_t place = 0;
  for (const std::optional<steadyClock::time_point> heard : oldestOfEach) {
    if (heard && (!since || *heard < *since)) {
      since = heard;
      chosen = place;
    }
    ++place;
  }
  if (!chosen || *since > heardSince) return std::nullopt;
  return chosen;
}

// Whether a newcomer needs a connection closed for it.
bool pastCap(std::size_t open, std::size_t cap);

// Whether accepting waits for the closes made for room to catch up. They happen on the serving
// threads a moment after they are asked for; a crowd that reconnects at once could meanwhile be
// accepted faster than that and use up the descriptors kept for everything else, half of which
// may go to connections that are closing.
bool acceptWaits(std::size_t open, std::size_t cap);

}  // namespace tarnwick::http
