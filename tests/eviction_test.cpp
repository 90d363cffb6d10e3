// Which connection makes room at the front's connection cap, on connections that are only
// entries in the order, at times chosen by the test: the serving contexts' threads and the
// clocks are out of it. That a slow crowd at the cap gives way to a monitoring server, with real
// clients, is checked in front_limits_test.cpp; each address's own share in
// clientbudget_test.cpp.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "lib/eviction.hpp"

namespace tarnwick::http {
namespace {

steadyClock::time_point at(int second) {
  return steadyClock::time_point{} + std::chrono::seconds(second);
}

// What happens to one connection (numbered from 0) after they have all been accepted, each at
// the second of its number.
struct step {
  enum class does { hear, handle, listen, evict } what;
  int who;
  int second = 0;  // when it is heard from
};

void run(heardOrder& order, std::array<evictable, 4>& conns, const step& s) {
  evictable& c = conns.at(static_cast<std::size_t>(s.who));
  switch (s.what) {
    case step::does::hear:
      order.heard(c, at(s.second));
      break;
    case step::does::handle:
      order.stopListening(c);
      break;
    case step::does::listen:
      order.listen(c);
      break;
    case step::does::evict:
      order.evict(c);
      break;
  }
}

TEST(eviction, theConnectionHeardFromLeastRecentlyGoesFirst) {
  using does = step::does;
  struct Case {
    std::string name;
    std::vector<step> steps;
    int heardSince;                 // none heard from after this second is closed
    std::vector<int> closed;        // in the order they are closed, until none may be
    std::optional<int> oldestLeft;  // when the first of those left was heard from
  };
  const Case cases[] = {
      {"in the order they were accepted", {}, 10, {0, 1, 2, 3}, std::nullopt},
      {"one heard from again goes last", {{does::hear, 0, 5}}, 10, {1, 2, 3, 0}, std::nullopt},
      {"none heard from after the cutoff, nor any after it", {{does::hear, 0, 5}}, 2, {1, 2}, 3},
      {"one heard from at the cutoff itself may go", {}, 1, {0, 1}, 2},
      {"never one whose request is being handled",
       {{does::handle, 1}},
       10,
       {0, 2, 3},
       std::nullopt},
      {"one being handled stays out when its client sends",
       {{does::handle, 1}, {does::hear, 1, 5}},
       10,
       {0, 2, 3},
       std::nullopt},
      {"back from being handled it goes last",
       {{does::handle, 0}, {does::listen, 0}},
       10,
       {1, 2, 3, 0},
       std::nullopt},
      {"one closed for its address is closed once",
       {{does::evict, 2}, {does::listen, 2}, {does::hear, 2, 0}},
       10,
       {0, 1, 3},
       std::nullopt},
      {"nothing to close when every one is handled",
       {{does::handle, 0}, {does::handle, 1}, {does::handle, 2}, {does::handle, 3}},
       10,
       {},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<evictable, 4> conns;
    heardOrder order;
    for (std::size_t i = 0; i < conns.size(); ++i) {
      conns[i].lastHeard = at(static_cast<int>(i));
      order.listen(conns[i]);
    }
    for (const step& s : c.steps) run(order, conns, s);
    std::vector<int> closed;
    for (;;) {
      const auto told = order.oldestHeard();
      const evictable* next = order.evictOldest(at(c.heardSince));
      if (!next) break;
      // Other threads choose where to make room by when the one closed next was heard from.
      EXPECT_EQ(told, next->lastHeard);
      EXPECT_TRUE(next->evicted);
      closed.push_back(static_cast<int>(next - conns.data()));
      ASSERT_LE(closed.size(), conns.size());
    }
    EXPECT_EQ(closed, c.closed);
    EXPECT_EQ(order.oldestHeard(), c.oldestLeft ? std::optional(at(*c.oldestLeft)) : std::nullopt);
  }
}

// Other threads choose the context to make room in by when its first was heard from.
TEST(eviction, whatOtherThreadsSeeFollowsTheFirstInTheOrder) {
  std::array<evictable, 2> conns;
  heardOrder order;
  EXPECT_EQ(order.oldestHeard(), std::nullopt);
  conns[0].lastHeard = at(1);
  order.listen(conns[0]);
  conns[1].lastHeard = at(2);
  order.listen(conns[1]);
  EXPECT_EQ(order.oldestHeard(), at(1));
  order.heard(conns[1], at(3));  // not the first: nothing changes for the others
  EXPECT_EQ(order.oldestHeard(), at(1));
  order.heard(conns[0], at(4));
  EXPECT_EQ(order.oldestHeard(), at(3));
  order.stopListening(conns[1]);
  EXPECT_EQ(order.oldestHeard(), at(4));
  order.evict(conns[0]);
  EXPECT_EQ(order.oldestHeard(), std::nullopt);
}

TEST(eviction, theContextToMakeRoomInIsTheOneWithTheLeastRecentlyHeard) {
  struct Case {
    std::string name;
    std::vector<std::optional<int>> oldestOfEach;  // by context, nothing: none may be closed
    int heardSince;
    std::optional<std::size_t> place;
  };
  const Case cases[] = {
      {"the least recently heard of all", {5, 2, 7}, 10, 1},
      {"past a context with none to close", {std::nullopt, 4}, 10, 1},
      {"the first of two heard from at once", {3, 3}, 10, 0},
      {"one heard from at the cutoff itself", {6, 4}, 4, 1},
      {"none when even the least recent was heard from after the cutoff", {5, 6}, 4, std::nullopt},
      {"none when no context has one to close", {std::nullopt, std::nullopt}, 10, std::nullopt},
      {"none without contexts", {}, 10, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::optional<steadyClock::time_point>> oldest;
    for (const auto& second : c.oldestOfEach) {
      oldest.push_back(second ? std::optional(at(*second)) : std::nullopt);
    }
    EXPECT_EQ(leastHeardPlace(oldest, at(c.heardSince)), c.place);
  }
}

TEST(eviction, acceptingWaitsOnlyWhenClosesForRoomLagFarBehind) {
  struct Case {
    std::size_t open;
    bool pastCap;
    bool waits;
  };
  constexpr std::size_t cap = 100;
  const Case cases[] = {
      {99, false, false}, {100, false, false}, {101, true, false},
      {132, true, false}, {133, true, true},   {1000, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.open);
    EXPECT_EQ(pastCap(c.open, cap), c.pastCap);
    EXPECT_EQ(acceptWaits(c.open, cap), c.waits);
  }
}

}  // namespace
}  // namespace tarnwick::http
