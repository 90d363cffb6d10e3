// What one client address may hold: which addresses count as one client, and its shares.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lib/clientbudget.hpp"

namespace tarnwick::http {
namespace {

clientKey keyOf(const char* address) {
  return clientOf(boost::asio::ip::make_address(address));
}

TEST(clientAddresses, countIPv4ByAddressAndIPv6ByItsSlash64) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.1", true},
      {"192.0.2.1", "192.0.2.2", false},
      {"192.0.2.1", "::ffff:192.0.2.1", true},  // through a dual-stack socket
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff::9", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"::1", "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(keyOf(c.a) == keyOf(c.b), c.same);
  }
}

TEST(clientShares, closeTheLongestWaitingOfAClientPastItsShare) {
  clientBudgets budgets(100, 64 << 20);  // shares: 25 connections, 16 MiB
  ASSERT_EQ(budgets.connectionShare(), 25u);
  const clientKey greedy = keyOf("192.0.2.1");
  std::vector<clientSlot> slots;
  for (std::uint64_t id = 1; id <= 25; ++id) {
    auto admitted = budgets.admit(greedy, {.place = 0, .id = id});
    ASSERT_FALSE(admitted.evict);
    slots.push_back(std::move(admitted.slot));
  }
  // The first began a request again: the second has waited longest now.
  slots[0].active();
  auto past = budgets.admit(greedy, {.place = 0, .id = 26});
  ASSERT_TRUE(past.evict);
  EXPECT_EQ(past.evict->id, 2u);
  // Another client is counted on its own.
  EXPECT_FALSE(budgets.admit(keyOf("192.0.2.2"), {.place = 0, .id = 27}).evict);

  // Body bytes: a client's share, whoever of its connections holds them.
  EXPECT_TRUE(slots[3].holdBody(10 << 20));
  EXPECT_FALSE(slots[4].holdBody(7 << 20));
  EXPECT_TRUE(slots[4].holdBody(6 << 20));
  slots[3] = clientSlot{};  // closed: what it held is free again
  EXPECT_TRUE(slots[5].holdBody(10 << 20));
}

// At the server's cap, when no connection may be closed by the cap's own order.
TEST(clientShares, atTheCapAnAddressHoldingManyGivesWayToOneHoldingFew) {
  struct holder {
    const char* address;
    std::size_t connections;
    std::size_t handled = 0;  // its first ones, whose requests are being handled
  };
  struct Case {
    std::string name;
    std::vector<holder> holders;  // their connections numbered from 1 in order, then the newcomer
    const char* newcomer;
    std::optional<std::uint64_t> closed;  // the connection closed for the newcomer
  };
  const Case cases[] = {
      {"the longest waiting of the address holding the most",
       {{"192.0.2.1", 20}, {"192.0.2.2", 30}},
       "192.0.2.9",
       21},
      {"never one being handled", {{"192.0.2.1", 30, 2}}, "192.0.2.9", 3},
      {"another address when all of those of the one holding most are handled",
       {{"192.0.2.1", 20}, {"192.0.2.2", 30, 30}},
       "192.0.2.9",
       1},
      {"none of an address holding no more than a monitoring server may need",
       {{"192.0.2.1", 16}, {"192.0.2.2", 16}},
       "192.0.2.9",
       std::nullopt},
      {"none for a newcomer whose address then holds as many",
       {{"192.0.2.1", 20}, {"192.0.2.2", 19}},
       "192.0.2.2",
       std::nullopt},
      {"none for a newcomer of the address holding the most",
       {{"192.0.2.1", 30}},
       "192.0.2.1",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clientBudgets budgets(400, 64 << 20);  // a share of 100: nobody here meets it
    std::vector<clientSlot> slots;
    std::uint64_t id = 0;
    for (const holder& h : c.holders) {
      for (std::size_t i = 0; i < h.connections; ++i) {
        auto admitted = budgets.admit(keyOf(h.address), {.place = 0, .id = ++id});
        ASSERT_FALSE(admitted.evict);
        if (i < h.handled) admitted.slot.handling(true);
        slots.push_back(std::move(admitted.slot));
      }
    }
    auto newcomer = budgets.admit(keyOf(c.newcomer), {.place = 0, .id = ++id});
    ASSERT_FALSE(newcomer.evict);
    const auto yielded = budgets.yieldTo(newcomer.slot);
    EXPECT_EQ(yielded ? std::optional(yielded->id) : std::nullopt, c.closed);
  }
}

// A connection chosen to be closed no longer counts for its address, nor one that closed.
TEST(clientShares, yieldToTheAddressHoldingMostAsTheyAreNow) {
  clientBudgets budgets(400, 64 << 20);
  const clientKey a = keyOf("192.0.2.1"), b = keyOf("192.0.2.2");
  std::vector<clientSlot> slots;
  for (std::uint64_t id = 1; id <= 40; ++id) {
    slots.push_back(budgets.admit(id <= 20 ? a : b, {.place = 0, .id = id}).slot);
  }
  auto newcomer = budgets.admit(keyOf("192.0.2.9"), {.place = 0, .id = 41}).slot;
  const auto first = budgets.yieldTo(newcomer);
  const auto second = budgets.yieldTo(newcomer);
  ASSERT_TRUE(first && second);
  // One of each, each the first of its address.
  EXPECT_EQ(first->id + second->id, 1u + 21u);
  // a's connections close down to 16: b holds the most, and then it alone gives way.
  for (std::size_t i = 1; i < 4; ++i) slots[i] = clientSlot{};
  for (std::uint64_t expected = 22; expected <= 24; ++expected) {
    const auto next = budgets.yieldTo(newcomer);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->id, expected);
  }
  // b is down to 16 too: neither is past what a monitoring server may need.
  EXPECT_FALSE(budgets.yieldTo(newcomer));
}

}  // namespace
}  // namespace tarnwick::http
