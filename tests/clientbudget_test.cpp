// What one client address may hold: which addresses count as one client, and its shares.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tarnwick::http
