// Several tarnwick instances on one MariaDB database: the schema made by many at once, leases
// that keep instances off each other's work and run out when their holder is killed, events
// taken in by any instance at the same moment, alone or in groups, and a database that goes
// away and comes back.
// Every case skips without a test MariaDB (make test-mariadb).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "core/store.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/testmariadb.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

const auto t0 = wallClock::time_point(std::chrono::milliseconds(1'800'000'000'000));

monitorRecord owing(const std::string& monitor, wallClock::time_point due) {
  monitorRecord r;
  r.monitor = monitor;
  r.last.Monitor.Name = monitor;
  r.wantsTicket = true;
  r.nextAttempt = due;
  return r;
}

recordWrite keep(const monitorRecord& r) {
  return {.monitor = r.monitor, .record = r, .event = {}};
}

std::vector<std::string> namesOf(const std::vector<monitorRecord>& records) {
  std::vector<std::string> names;
  for (const monitorRecord& r : records) names.push_back(r.monitor);
  std::ranges::sort(names);
  return names;
}

// Leases run on the database's clock: the cases wait for them to run out, so they are short,
// though long enough for a busy machine to do what is asked while they hold.
constexpr auto lease = 8s;

leaseRequest asking(std::size_t most, wallClock::time_point now) {
  return {.most = most, .leaseFor = lease, .writeSettle = 10s, .now = now};
}

// Leases what is due until every one of `names` was leased; false when that does not happen
// within a minute.
bool eventuallyLeased(recordStore& store, std::vector<std::string> names) {
  std::vector<std::string> leased;
  return testsupport::eventually(
      [&] {
        auto got = store.leaseDue(asking(10, t0 + 1h));
        if (got) {
          for (const monitorRecord& r : *got) leased.push_back(r.monitor);
        }
        std::ranges::sort(leased);
        return leased == names;
      },
      60s, 200ms);
}

class sharedStore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = testsupport::whyNoTestMariadb(); !why.empty()) GTEST_SKIP() << why;
    db = testsupport::freshTestMariadb();
    ASSERT_TRUE(db);
  }
  std::expected<recordStore, std::string> open(const std::string& instance) const {
    return recordStore::open(db->url, {.passwordFile = db->passwordFile, .instance = instance});
  }
  recordStore opened(const std::string& instance) const {
    auto store = open(instance);
    if (!store) {
      ADD_FAILURE() << store.error();
      std::abort();
    }
    return std::move(*store);
  }

  std::optional<testsupport::testMariadb> db;
};

TEST_F(sharedStore, schemaIsMadeByManyOpeningAtOnce) {
  constexpr int instances = 8;
  std::latch start(instances);
  std::vector<std::optional<std::expected<recordStore, std::string>>> stores(instances);
  {
    std::vector<std::jthread> openers;
    for (int i = 0; i < instances; ++i) {
      openers.emplace_back([&, i] {
        start.arrive_and_wait();
        stores[static_cast<std::size_t>(i)].emplace(open("instance " + std::to_string(i)));
      });
    }
  }
  for (int i = 0; i < instances; ++i) {
    auto& store = *stores[static_cast<std::size_t>(i)];
    ASSERT_TRUE(store) << i << ": " << store.error();
    ASSERT_TRUE(store->write({keep(owing("m" + std::to_string(i), t0))})) << i;
  }
  EXPECT_EQ((*stores.front())->loadAll()->size(), static_cast<std::size_t>(instances));
  // Opened again on the schema made: nothing to migrate, nothing lost.
  EXPECT_EQ(opened("later").loadAll()->size(), static_cast<std::size_t>(instances));
}

TEST_F(sharedStore, instancesWorkOnlyWhatTheyHold) {
  recordStore a = opened("a");
  recordStore b = opened("b");
  ASSERT_TRUE(a.write({keep(owing("x", t0)), keep(owing("y", t0)), keep(owing("z", t0))}));
  auto byA = a.leaseDue(asking(2, t0));
  ASSERT_TRUE(byA) << byA.error();
  ASSERT_EQ(byA->size(), 2u);
  auto byB = b.leaseDue(asking(10, t0));
  ASSERT_TRUE(byB) << byB.error();
  ASSERT_EQ(byB->size(), 1u);
  EXPECT_TRUE(b.leaseDue(asking(10, t0))->empty());
  const std::string held = byA->front().monitor;

  // b cannot write what a holds, nor renew or let go a's lease; a still can.
  const auto ticket = [](std::int64_t id) { return [id](monitorRecord& r) { r.ticket = id; }; };
  EXPECT_FALSE(*b.updateLeased(held, ticket(9), t0 + 1s, lease));
  ASSERT_TRUE(b.release(held));
  EXPECT_EQ(*b.renewLeases({byB->front().monitor, held}, lease, t0 + 1s),
            std::vector<std::string>{byB->front().monitor});
  EXPECT_TRUE(*a.updateLeased(held, ticket(1), t0 + 1s, lease));
  EXPECT_EQ((*b.read(held))->ticket, 1);

  // An event taken in by b leaves a's lease as it was, and a's write keeps b's event.
  auto taken = b.update(
      held, [](monitorRecord& r) { r.lastError = "from b"; }, t0 + 2s);
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(taken->ticket, 1);
  EXPECT_TRUE(b.leaseDue(asking(10, t0 + 2s))->empty());
  auto written = a.updateLeased(held, ticket(2), t0 + 3s, lease);
  ASSERT_TRUE(written) << written.error();
  ASSERT_TRUE(*written);
  EXPECT_EQ((*written)->lastError, "from b");
  // Every lease runs out, the ones renewed too.
  EXPECT_TRUE(eventuallyLeased(a, {"x", "y", "z"}));
}

// The holder is a process of its own, killed with its leases
// held: no other instance takes its work while they last, the
// first to ask after they ran out takes all of it.
TEST_F(sharedStore, aKilledHoldersLeasesRunOutAndAnotherTakesItsWorkUp) {
  recordStore survivor = opened("survivor");
  ASSERT_TRUE(survivor.write({keep(owing("p", t0)), keep(owing("q", t0)), keep(owing("r", t0))}));
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(ready[0]);
    auto store = open("holder");
    const auto leased = store ? store->leaseDue(asking(10, t0)) : std::unexpected(store.error());
    const char said = leased && leased->size() == 3 ? 'y' : 'n';
    (void)!::write(ready[1], &said, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char said = 0;
  const bool heard = ::read(ready[0], &said, 1) == 1;
  ::close(ready[0]);
  ::kill(holder, SIGKILL);
  int status = 0;
  ::waitpid(holder, &status, 0);
  ASSERT_TRUE(heard && said == 'y') << "the holder did not lease the three records";

  // Asked for by a clock far ahead of the database's: still held.
  auto whileHeld = survivor.leaseDue(asking(10, t0 + 1h));
  ASSERT_TRUE(whileHeld) << whileHeld.error();
  EXPECT_TRUE(whileHeld->empty());
  EXPECT_FALSE(*survivor.updateLeased(
      "p", [](monitorRecord& r) { r.ticket = 1; }, t0 + 1h, lease));
  EXPECT_TRUE(eventuallyLeased(survivor, {"p", "q", "r"}));
  EXPECT_TRUE(*survivor.updateLeased(
      "p", [](monitorRecord& r) { r.ticket = 1; }, t0 + 1h, lease));
}

// Two instances take events for the same monitors at the same
// moments, new monitors too: each record ends with every change
// either made, none lost to the other.
TEST_F(sharedStore, eventsTakenAtOnceByTwoInstancesLeaveOneConsistentRecord) {
  constexpr int monitors = 6;
  constexpr int rounds = 25;
  recordStore holder = opened("holder");
  ASSERT_TRUE(holder.write({keep(owing("m0", t0))}));
  // Held for as long as the takers may take, on a busy machine.
  ASSERT_EQ(holder.leaseDue({.most = 1, .leaseFor = 5min, .writeSettle = 10s, .now = t0})->size(),
            1u);

  std::vector<std::string> failures;
  std::mutex failuresMu;
  std::latch start(2);
  const auto taker = [&](const std::string& instance, char mark) {
    recordStore store = opened(instance);
    start.arrive_and_wait();
    for (int round = 0; round < rounds; ++round) {
      for (int m = 0; m < monitors; ++m) {
        auto done = store.update(
            "m" + std::to_string(m),
            [mark](monitorRecord& r) {
              r.wantsTicket = true;
              r.lastError += mark;
            },
            t0);
        if (!done) {
          std::scoped_lock lock(failuresMu);
          failures.push_back(done.error());
        }
      }
    }
  };
  {
    std::jthread a(taker, "a", 'a');
    std::jthread b(taker, "b", 'b');
  }
  EXPECT_TRUE(failures.empty()) << failures.front();
  auto records = holder.loadAll();
  ASSERT_TRUE(records) << records.error();
  ASSERT_EQ(records->size(), static_cast<std::size_t>(monitors));
  for (const monitorRecord& r : *records) {
    EXPECT_EQ(std::ranges::count(r.lastError, 'a'), rounds) << r.monitor;
    EXPECT_EQ(std::ranges::count(r.lastError, 'b'), rounds) << r.monitor;
  }
  // The lease held through it all is still the holder's.
  EXPECT_TRUE(*holder.updateLeased(
      "m0", [](monitorRecord& r) { r.ticket = 5; }, t0 + 1s));
}

// Changes as events make them: a down's, marked with who took it, and one that leaves the record
// in line (idle, unless it holds a ticket) but for its marks.
recordChange marking(char mark) {
  return [mark](monitorRecord& r) {
    r.wantsTicket = true;
    r.lastError += mark;
  };
}
const recordChange settled = [](monitorRecord& r) { r.wantsTicket = false; };

// Two instances take groups of events for the same monitors at the same moments, the rows new
// at first, each naming them in an order of its own and its first monitor twice: every event
// ends in its record once, and a monitor's second event in a group finds its first and nothing
// else between them.
TEST_F(sharedStore, groupsTakenAtOnceByTwoInstancesLeaveEveryEventInItsRecordOnce) {
  constexpr int monitors = 8;
  constexpr int rounds = 20;
  std::vector<std::string> failures;
  std::mutex failuresMu;
  const auto failed = [&](std::string why) {
    const std::scoped_lock lock(failuresMu);
    failures.push_back(std::move(why));
  };
  std::latch start(2);
  const auto taker = [&](const std::string& instance, char mark, bool backwards) {
    recordStore store = opened(instance);
    std::vector<recordUpdate> group;
    for (int m = 0; m < monitors; ++m) {
      const int named = backwards ? monitors - 1 - m : m;
      group.push_back({.monitor = "m" + std::to_string(named), .change = marking(mark)});
    }
    group.push_back(group.front());
    start.arrive_and_wait();
    for (int round = 0; round < rounds; ++round) {
      auto taken = store.updateAll(group, t0);
      if (!taken) {
        failed(taken.error());
      } else if (taken->back().lastError != taken->front().lastError + mark) {
        failed(fmt::format("{}: {} then {}", instance, taken->front().lastError,
                           taken->back().lastError));
      }
    }
  };
  {
    std::jthread a(taker, "a", 'a', false);
    std::jthread b(taker, "b", 'b', true);
  }
  EXPECT_TRUE(failures.empty()) << failures.front();
  auto records = opened("reader").loadAll();
  ASSERT_TRUE(records) << records.error();
  ASSERT_EQ(records->size(), static_cast<std::size_t>(monitors));
  for (const monitorRecord& r : *records) {
    EXPECT_EQ(std::ranges::count(r.lastError, 'a'), r.monitor == "m0" ? 2 * rounds : rounds)
        << r.monitor;
    EXPECT_EQ(std::ranges::count(r.lastError, 'b'), r.monitor == "m7" ? 2 * rounds : rounds)
        << r.monitor;
  }
}

// One group does to the records what its changes one by one do: an idle record goes, unless
// another instance holds it, and a change after that begins from no record.
TEST_F(sharedStore, aGroupChangesTheRecordsAsItsChangesOneByOneWould) {
  const auto seeded = [&](const testsupport::testMariadb& where) {
    auto store =
        recordStore::open(where.url, {.passwordFile = where.passwordFile, .instance = "a"});
    auto holder =
        recordStore::open(where.url, {.passwordFile = where.passwordFile, .instance = "holder"});
    EXPECT_TRUE(store && holder);
    EXPECT_TRUE(holder->write({keep(owing("held", t0))}));
    EXPECT_EQ(holder->leaseDue(asking(1, t0))->size(), 1u);
    EXPECT_TRUE(holder->write({keep(owing("plain", t0)), keep(owing("gone", t0))}));
    return std::move(*store);
  };
  auto other = testsupport::freshTestMariadb();
  ASSERT_TRUE(other);
  recordStore grouped = seeded(*db);
  recordStore oneByOne = seeded(*other);
  const std::vector<recordUpdate> group{
      {.monitor = "new", .change = marking('x')},   {.monitor = "plain", .change = settled},
      {.monitor = "held", .change = settled},       {.monitor = "new", .change = settled},
      {.monitor = "plain", .change = marking('y')}, {.monitor = "new", .change = marking('z')},
      {.monitor = "gone", .change = settled},
  };
  auto together = grouped.updateAll(group, t0 + 1s);
  ASSERT_TRUE(together) << together.error();
  std::vector<monitorRecord> apart;
  for (const recordUpdate& u : group) {
    auto one = oneByOne.update(u.monitor, u.change, t0 + 1s);
    ASSERT_TRUE(one) << one.error();
    apart.push_back(std::move(*one));
  }
  // What the records returned show of the changes (a record read back from the store has its
  // events as the store keeps them, one changed in memory as they came).
  const auto marks = [](const std::vector<monitorRecord>& records) {
    std::vector<std::tuple<std::string, std::string, bool>> out;
    for (const monitorRecord& r : records) out.emplace_back(r.monitor, r.lastError, r.wantsTicket);
    return out;
  };
  EXPECT_EQ(marks(*together), marks(apart));
  const auto sorted = [](recordStore& store) {
    auto all = *store.loadAll();
    std::ranges::sort(all, {}, &monitorRecord::monitor);
    return all;
  };
  const auto kept = sorted(grouped);
  EXPECT_EQ(kept, sorted(oneByOne));
  EXPECT_EQ(namesOf(kept), (std::vector<std::string>{"held", "new", "plain"}));
  EXPECT_EQ(kept[1].lastError, "z");
  EXPECT_EQ(kept[2].lastError, "y");
}

// A group whose last statement fails leaves nothing of what the ones before it did.
TEST_F(sharedStore, aGroupWhoseTransactionFailsLeavesNothingOfIt) {
  recordStore store = opened("a");
  ASSERT_TRUE(store.write({keep(owing("kept", t0)), keep(owing("to go", t0))}));
  const auto before = store.loadAll();
  ASSERT_TRUE(before) << before.error();
  std::vector<recordUpdate> group{
      {.monitor = "to go", .change = settled},
      {.monitor = "new", .change = marking('n')},
      // More than its column holds (64 KiB): written by the group's last statement.
      {.monitor = "kept", .change = [](monitorRecord& r) { r.lastError.assign(70000, 'x'); }},
  };
  auto taken = store.updateAll(group, t0);
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().find("too long"), std::string::npos) << taken.error();
  EXPECT_EQ(*store.loadAll(), *before);

  group.back().change = marking('k');
  ASSERT_TRUE(store.updateAll(group, t0));
  EXPECT_EQ(namesOf(*store.loadAll()), (std::vector<std::string>{"kept", "new"}));
}

TEST_F(sharedStore, failsWhileTheDatabaseIsAwayAndWorksOnceItIsBack) {
  if (db->ctl.empty()) GTEST_SKIP() << "no TARNWICK_TEST_MARIADB_CTL to stop the server with";
  recordStore store = opened("a");
  ASSERT_TRUE(store.write({keep(owing("x", t0))}));
  // Taken in as a group before and after: statements prepared on the lost connection are gone.
  const std::vector<recordUpdate> group{{.monitor = "x", .change = marking('1')}};
  ASSERT_TRUE(store.updateAll(group, t0));
  ASSERT_EQ(std::system((db->ctl + " stop").c_str()), 0);
  auto probed = store.probe();
  auto loaded = store.loadAll();
  auto leased = store.leaseDue(asking(1, t0));
  const int started = std::system((db->ctl + " start").c_str());
  ASSERT_FALSE(probed);
  ASSERT_FALSE(loaded);
  ASSERT_FALSE(leased);
  // The first call finds the connection lost, the next ones fail to make it again; none says
  // the password.
  EXPECT_TRUE(probed.error().starts_with("state " + db->url + ": writing: ")) << probed.error();
  EXPECT_TRUE(loaded.error().starts_with("state " + db->url + ": connecting: ")) << loaded.error();
  std::ifstream passwordFile(db->passwordFile);
  std::string password;
  std::getline(passwordFile, password);
  for (const std::string& error : {probed.error(), loaded.error(), leased.error()}) {
    EXPECT_EQ(error.find(password), std::string::npos) << error;
  }
  ASSERT_EQ(started, 0);
  EXPECT_TRUE(testsupport::eventually([&] { return store.probe().has_value(); }, 60s, 200ms));
  auto back = store.leaseDue(asking(1, t0));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(namesOf(*back), (std::vector<std::string>{"x"}));
  auto taken = store.updateAll(group, t0);
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(taken->front().lastError, "11");
}

}  // namespace
}  // namespace tarnwick
