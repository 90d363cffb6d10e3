// The state file: records kept whole across a reopening, its rights, its schema, one tarnwick at
// a time. Then what every kind of store does alike (in memory, SQLite, MariaDB): records kept
// whole, read one at a time, taken in from events, and leased. Last, the settings that name a
// store and its password, and what they never show.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "cmd/tarnwick/settings.hpp"
#include "core/store.hpp"
#include "lib/sqlite.hpp"
#include "stores/statesetting.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/testmariadb.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

class stateFile : public ::testing::Test {
 protected:
  testsupport::scratchFolder folder;
  std::string path = folder.file("state.db");
};

recordWrite keep(const monitorRecord& r, std::string event = "", std::string as = "") {
  monitorRecord kept = r;
  if (!as.empty()) kept.monitor = as;
  return {.monitor = kept.monitor, .record = kept, .event = std::move(event)};
}

monitorRecord awkward() {
  monitorRecord r;
  r.monitor = "db <primary> & \"x\" \u00e9\n";
  r.last.Monitor.Name = r.monitor;
  r.last.Monitor.Type = "http";
  r.last.Monitor.URL = "https://db.example.org/?a=1&b=2";
  r.last.Heartbeat.Status = 1;
  r.last.Heartbeat.Msg = "timeout \u2028 after 48000ms";
  r.last.Heartbeat.Time = "2026-12-19 13:00:00.125";
  r.last.Msg = "[db] [\u2193 Down] timeout";
  r.receivedAt = wallClock::time_point(std::chrono::milliseconds(1'797'000'000'123));
  r.ticket = 0;
  r.ticketStatus = 0;
  r.wantsTicket = true;
  r.last.Monitor.Hostname = "db1.example.org";
  r.last.Monitor.PathName = "DC / Databases / " + r.monitor;
  r.last.Monitor.Tags = {{"team", "dba & ops"}, {"prod", ""}, {"team", "second"}};
  r.last.Heartbeat.LocalDateTime = "2026-12-19 14:00:00";
  r.last.Heartbeat.Timezone = "Europe/Berlin";
  r.outage = outageStart{.kumaTime = "2026-12-19 12:58:00.000", .receivedAt = r.receivedAt - 2min};
  kumaWebhook up = r.last;
  up.Heartbeat.Status = 1;
  up.Heartbeat.Time = "13:05";
  r.recovery = owedRecovery{.ticket = 42,
                            .up = up,
                            .outage = outageStart{.kumaTime = "12:00", .receivedAt = r.receivedAt},
                            .noteTried = true,
                            .noted = false,
                            .solveTried = true};
  r.reopenable = solvedTicket{.ticket = 41,
                              .until = r.receivedAt + 10min,
                              .reopenTried = true,
                              .status = 5,
                              .solvedAt = "2026-12-19 13:05:01"};
  r.attempts = 3;
  r.pendingSince = r.receivedAt - 90s;
  r.firstFailure = r.receivedAt - 60s;
  r.nextAttempt = r.receivedAt + 4s;
  r.lastError = "GET /Ticket/42: HTTP 503";
  return r;
}

TEST_F(stateFile, keepsRecordsWholeAcrossAReopening) {
  monitorRecord plain;
  plain.monitor = "web";
  plain.last.Monitor.Name = "web";
  plain.ticket = 7;
  plain.ticketStatus = 2;
  {
    auto store = recordStore::open(path);
    ASSERT_TRUE(store) << store.error();
    EXPECT_TRUE(store->durable());
    // The event made beforehand, as the webhook's thread makes it, or made by the store.
    ASSERT_TRUE(store->write(
        {keep(awkward(), storedEvent(awkward().last)), keep(plain), keep(plain, "", "gone")}));
    ASSERT_TRUE(store->write({{.monitor = "gone", .record = std::nullopt, .event = {}}}));
  }
  auto reopened = recordStore::open(path);
  ASSERT_TRUE(reopened) << reopened.error();
  auto records = reopened->loadAll();
  ASSERT_TRUE(records) << records.error();
  std::ranges::sort(*records, {}, &monitorRecord::monitor);
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0], awkward());
  EXPECT_EQ((*records)[1], plain);

  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
}

TEST_F(stateFile, isHeldByOneTarnwickAtATime) {
  auto first = recordStore::open(path);
  ASSERT_TRUE(first) << first.error();
  auto second = recordStore::open(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(),
            "state " + path + ": opening: in use by another tarnwick (database is locked)");
}

TEST_F(stateFile, refusesWhatItCannotRead) {
  {
    std::ofstream junk(path);
    junk << "not a database, but a page of text written over the state file\n";
  }
  auto damaged = recordStore::open(path);
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().starts_with("state " + path + ": opening: ")) << damaged.error();

  std::filesystem::remove(path);
  {
    auto db = sqlite::database::open(path);
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(db->execute("PRAGMA user_version = 99"));
  }
  auto later = recordStore::open(path);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), "state " + path +
                               fmt::format(": opening: schema version 99 is newer than this "
                                           "tarnwick's {}: it was written by a later release",
                                           recordStore::schemaVersion));

  auto nowhere = recordStore::open(folder.file("missing/state.db"));
  ASSERT_FALSE(nowhere);
  EXPECT_TRUE(nowhere.error().ends_with("No such file or directory")) << nowhere.error();
}

// A file the release before wrote: its records are taken up, an owed recovery with what that
// release kept of its up.
TEST_F(stateFile, takesUpAFileOfTheSchemaBefore) {
  {
    auto db = sqlite::database::open(path);
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(db->execute(R"sql(
CREATE TABLE monitors (monitor TEXT PRIMARY KEY NOT NULL, event TEXT NOT NULL,
  received_at INTEGER NOT NULL, ticket INTEGER NOT NULL, ticket_status INTEGER NOT NULL,
  wants_ticket INTEGER NOT NULL, recovery_ticket INTEGER, recovery_time TEXT,
  note_tried INTEGER NOT NULL, noted INTEGER NOT NULL, attempts INTEGER NOT NULL,
  pending_since INTEGER NOT NULL, first_failure INTEGER NOT NULL, next_attempt INTEGER NOT NULL,
  last_error TEXT NOT NULL, write_sent_at INTEGER) WITHOUT ROWID;
CREATE TABLE probe (id INTEGER PRIMARY KEY, at INTEGER NOT NULL);
INSERT INTO monitors VALUES ('db', '{"heartbeat":{"status":1,"time":"13:05"},"monitor":{}}',
  1000, 0, 0, 0, 42, '13:05', 1, 0, 2, 900, 950, 3000, 'HTTP 503', NULL);
PRAGMA user_version = 2;
)sql"));
  }
  auto store = recordStore::open(path);
  ASSERT_TRUE(store) << store.error();
  auto records = store->loadAll();
  ASSERT_TRUE(records) << records.error();
  ASSERT_EQ(records->size(), 1u);
  const monitorRecord& r = records->front();
  ASSERT_TRUE(r.recovery);
  EXPECT_EQ(r.recovery->ticket, 42);
  EXPECT_EQ(r.recovery->up.Monitor.Name, "db");
  EXPECT_EQ(r.recovery->up.Heartbeat.Time, "13:05");
  EXPECT_TRUE(r.recovery->noteTried);
  EXPECT_FALSE(r.recovery->solveTried);
  EXPECT_FALSE(r.recovery->outage);
  EXPECT_FALSE(r.outage);
  EXPECT_FALSE(r.reopenable);
  EXPECT_EQ(r.attempts, 2);
  // Written again in the new schema, and read back the same.
  ASSERT_TRUE(store->write({keep(r)}));
  EXPECT_EQ(store->loadAll()->front(), r);
  store = std::unexpected(std::string("closed"));
  EXPECT_EQ(sqlite::database::open(path)->integer("PRAGMA application_id"), 0x74777366)
      << "marked as tarnwick's";
}

std::string bytesOf(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A file that is not tarnwick's, or that is damaged, is refused with one line and left exactly
// as it was: not a byte of it written, its change counter where it was.
TEST_F(stateFile, leavesAFileItRefusesAsItWas) {
  struct row {
    std::string name;
    std::string sql;       // made with this, in a file of its own
    bool damaged = false;  // then a page of it overwritten
    std::string refusal;   // how the refusal begins, after the path
  };
  const row rows[] = {
      {"another program's database",
       "CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT); INSERT INTO users VALUES (1, 'a');",
       false,
       ": opening: not a tarnwick state file (another program's database: application id 0, "
       "tables users)"},
      {"another program's, marked as its own", "PRAGMA application_id = 42;", false,
       ": opening: not a tarnwick state file (another program's database: application id 42, "
       "tables none)"},
      {"tarnwick's, damaged", "", true, ": opening: "},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::filesystem::remove(path);
    if (r.damaged) {
      {
        auto store = recordStore::open(path);
        ASSERT_TRUE(store) << store.error();
        std::vector<recordWrite> many;
        for (int i = 0; i < 200; ++i) {
          monitorRecord m = awkward();
          m.monitor = fmt::format("m{:03}", i);
          many.push_back(keep(m));
        }
        ASSERT_TRUE(store->write(many));
      }
      std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
      file.seekp(2 * 4096);  // the header of a page of the table
      file.write("\xff\xff\xff\xff\xff\xff\xff\xff", 8);
    } else {
      auto db = sqlite::database::open(path);
      ASSERT_TRUE(db) << db.error();
      ASSERT_TRUE(db->execute(r.sql));
    }
    const std::string before = bytesOf(path);
    auto refused = recordStore::open(path);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("state " + path + r.refusal)) << refused.error();
    EXPECT_EQ(refused.error().find('\n'), std::string::npos);
    EXPECT_EQ(bytesOf(path), before);
    EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
  }
}

// The file removed or replaced while the store holds it: the write that finds it so fails, the
// file is made anew at the path, and the store says every record is to be written again.
TEST_F(stateFile, makesAFileRemovedOrReplacedAnew) {
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "removed");
    auto store = recordStore::open(path);
    ASSERT_TRUE(store) << store.error();
    ASSERT_TRUE(store->write({keep(awkward())}));
    EXPECT_FALSE(store->fileGone());
    std::filesystem::remove(path + "-wal");
    std::filesystem::remove(path);
    if (replaced) folder.write("state.db", "");
    const auto lost = store->write({keep(awkward())});
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error(), fmt::format("state {}: the file was {} while tarnwick ran; made anew, "
                                        "every record is to be written there again",
                                        path, replaced ? "replaced" : "removed"));
    EXPECT_TRUE(store->fileGone());
    EXPECT_TRUE(store->takeMadeAnew());
    EXPECT_FALSE(store->takeMadeAnew());
    ASSERT_TRUE(store->write({keep(awkward())}));
    EXPECT_FALSE(store->fileGone());
    store = std::unexpected("closed");
    auto reopened = recordStore::open(path);
    ASSERT_TRUE(reopened) << reopened.error();
    EXPECT_EQ(reopened->loadAll()->size(), 1u);
    std::filesystem::remove(path + "-wal");
    std::filesystem::remove(path);
  }
}

TEST(memoryStore, keepsNothingAndNeverFails) {
  auto store = recordStore::open("");
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->durable());
  monitorRecord r;
  r.monitor = "db";
  EXPECT_TRUE(store->write({keep(r)}));
  EXPECT_TRUE(store->loadAll()->empty());
}

// ---- every kind of store ----

// Each kind as the cases below open it; `keeps`: records written are read back.
struct memoryKind {
  static constexpr bool keeps = false;
  static void passTime(wallClock::time_point) {}
  std::string whyNot() const { return ""; }
  bool prepare() { return true; }
  std::expected<recordStore, std::string> open(const std::string& instance) {
    return recordStore::open("", {.passwordFile = "", .instance = instance});
  }
};

struct sqliteKind {
  static constexpr bool keeps = true;
  // Leases are this process's alone, timed by the `now` each call is given.
  static void passTime(wallClock::time_point) {}
  testsupport::scratchFolder folder;
  std::string whyNot() const { return ""; }
  bool prepare() { return true; }
  std::expected<recordStore, std::string> open(const std::string& instance) {
    return recordStore::open(folder.file("state.db"), {.passwordFile = "", .instance = instance});
  }
};

struct mariadbKind {
  static constexpr bool keeps = true;
  // Leases run on the database's clock: the time a case names must have come.
  static void passTime(wallClock::time_point until) { std::this_thread::sleep_until(until); }
  std::optional<testsupport::testMariadb> db;
  std::string whyNot() const { return testsupport::whyNoTestMariadb(); }
  bool prepare() {
    db = testsupport::freshTestMariadb();
    return db.has_value();
  }
  std::expected<recordStore, std::string> open(const std::string& instance) {
    return recordStore::open(db->url, {.passwordFile = db->passwordFile, .instance = instance});
  }
};

template <class Kind>
class anyStore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = kind.whyNot(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(kind.prepare());
    auto opened = kind.open("first");
    ASSERT_TRUE(opened) << opened.error();
    store.emplace(std::move(*opened));
  }
  // Closed and opened again, as a restart would.
  void reopen() {
    store.reset();
    auto opened = kind.open("first");
    ASSERT_TRUE(opened) << opened.error();
    store.emplace(std::move(*opened));
  }

  Kind kind;
  std::optional<recordStore> store;
};

using storeKinds = ::testing::Types<memoryKind, sqliteKind, mariadbKind>;
class kindName {
 public:
  template <class T>
  static std::string GetName(int) {
    if constexpr (std::is_same_v<T, memoryKind>) return "memory";
    if constexpr (std::is_same_v<T, sqliteKind>) return "sqlite";
    return "mariadb";
  }
};
TYPED_TEST_SUITE(anyStore, storeKinds, kindName);

const auto t0 = wallClock::time_point(std::chrono::milliseconds(1'800'000'000'000));

// A record whose work is due at `due`; with `unanswered`, its last write went out then.
monitorRecord owing(const std::string& monitor, wallClock::time_point due,
                    std::optional<wallClock::time_point> unanswered = std::nullopt) {
  monitorRecord r;
  r.monitor = monitor;
  r.last.Monitor.Name = monitor;
  r.last.Heartbeat.Status = 0;
  r.wantsTicket = true;
  r.nextAttempt = due;
  r.writeSentAt = unanswered;
  return r;
}

std::vector<std::string> namesOf(const std::vector<monitorRecord>& records) {
  std::vector<std::string> names;
  for (const monitorRecord& r : records) names.push_back(r.monitor);
  return names;
}

// Leases as short as the cases can tell apart on a busy machine: they wait for them to run out
// where leases run on the database's clock.
constexpr auto lease = 10s;

leaseRequest asking(std::size_t most, wallClock::time_point now) {
  return {.most = most, .leaseFor = lease, .writeSettle = 10s, .now = now};
}

TYPED_TEST(anyStore, keepsRecordsWholeAndDropsOnesWritten) {
  if constexpr (!TypeParam::keeps) GTEST_SKIP() << "keeps nothing";
  monitorRecord plain = owing("web", t0);
  plain.ticket = 7;
  ASSERT_TRUE(this->store->write(
      {keep(awkward(), storedEvent(awkward().last)), keep(plain), keep(plain, "", "gone")}));
  ASSERT_TRUE(this->store->write({{.monitor = "gone", .record = std::nullopt, .event = {}}}));
  this->reopen();
  auto records = this->store->loadAll();
  ASSERT_TRUE(records) << records.error();
  std::ranges::sort(*records, {}, &monitorRecord::monitor);
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0], awkward());
  EXPECT_EQ((*records)[1], plain);
  EXPECT_TRUE(this->store->probe());
}

// Names differing only in case, or in a trailing space, or long, are different monitors.
TYPED_TEST(anyStore, tellsNamesApartByEveryByte) {
  if constexpr (!TypeParam::keeps) GTEST_SKIP() << "keeps nothing";
  const std::vector<std::string> names = {
      "db", "DB", "db ", "d\u00e9", std::string(5000, 'x'), std::string(5000, 'x') + "y"};
  std::vector<recordWrite> batch;
  for (std::size_t i = 0; i < names.size(); ++i) {
    monitorRecord r = owing(names[i], t0);
    r.ticket = static_cast<std::int64_t>(i) + 1;
    batch.push_back(keep(r));
  }
  ASSERT_TRUE(this->store->write(batch));
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto read = this->store->read(names[i]);
    ASSERT_TRUE(read) << read.error();
    ASSERT_TRUE(*read) << i;
    EXPECT_EQ((*read)->ticket, static_cast<std::int64_t>(i) + 1) << i;
  }
  auto none = this->store->read("Db");
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
}

TYPED_TEST(anyStore, takesEventsIntoTheRecordAsStored) {
  kumaWebhook down;
  down.Monitor.Name = "db";
  down.Heartbeat.Status = 0;
  down.Heartbeat.Time = "12:00";
  const auto taken = [&](const kumaWebhook& e) { return [e](monitorRecord& r) { r.take(e, t0); }; };
  auto first = this->store->update("db", taken(down), t0);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->wantsTicket);
  EXPECT_EQ(first->monitor, "db");
  if constexpr (TypeParam::keeps) {
    EXPECT_EQ(*this->store->read("db"), first);
    kumaWebhook up = down;
    up.Heartbeat.Status = 1;
    auto second = this->store->update("db", taken(up), t0 + 1s);
    ASSERT_TRUE(second) << second.error();
    // The up found the down in the store: the record owes its recovery.
    EXPECT_FALSE(second->wantsTicket);
    EXPECT_TRUE(second->recovery);
    EXPECT_EQ(*this->store->read("db"), second);

    // Its work done, the record is kept a while for its latest event's time, until the book
    // (memory, SQLite) or the sweep of a shared store (MariaDB) lets it go.
    auto done = this->store->update(
        "db", [](monitorRecord& r) { r.recovery.reset(); }, t0 + 2s);
    ASSERT_TRUE(done) << done.error();
    ASSERT_TRUE(done->idle());
    EXPECT_EQ(*this->store->read("db"), done);
    ASSERT_TRUE(this->store->forgetIdle(t0));
    EXPECT_TRUE(*this->store->read("db")) << "an event of t0 is not older than t0";
    ASSERT_TRUE(this->store->forgetIdle(t0 + idleKept));
    constexpr bool swept = std::is_same_v<TypeParam, mariadbKind>;
    EXPECT_EQ(this->store->read("db")->has_value(), !swept);
  }
  // A change that leaves the record idle, its time long past, removes it.
  const auto cleared = [](monitorRecord& r) {
    monitorRecord none;
    none.monitor = r.monitor;
    r = none;
  };
  auto idle = this->store->update("db", cleared, t0);
  ASSERT_TRUE(idle) << idle.error();
  auto gone = this->store->read("db");
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_FALSE(*gone);
}

// Which records are due: those with work whose time has come and whose unanswered write has
// settled, soonest first, at most as many as asked for, none that is held.
TYPED_TEST(anyStore, leasesDueWorkThatNobodyHolds) {
  if constexpr (!TypeParam::keeps) GTEST_SKIP() << "keeps nothing: the book holds every record";
  monitorRecord inLine = owing("in line", t0 - 1min);
  inLine.wantsTicket = false;
  inLine.ticket = 3;
  monitorRecord recovering = owing("recovering", t0 - 2s);
  recovering.wantsTicket = false;
  recovering.recovery = owedRecovery{.ticket = 4};
  ASSERT_TRUE(this->store->write({
      keep(inLine),
      keep(owing("due long ago", t0 - 1h)),
      keep(recovering),
      keep(owing("due now", t0)),
      keep(owing("due later", t0 + 1ms)),
      keep(owing("write settled", t0 - 2min, t0 - 11s)),
      keep(owing("write settling", t0 - 2min, t0 - 9s)),
  }));
  auto two = this->store->leaseDue(asking(2, t0));
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ(namesOf(*two), (std::vector<std::string>{"due long ago", "recovering"}));
  auto rest = this->store->leaseDue(asking(10, t0));
  ASSERT_TRUE(rest) << rest.error();
  EXPECT_EQ(namesOf(*rest), (std::vector<std::string>{"write settled", "due now"}));
  EXPECT_TRUE(this->store->leaseDue(asking(10, t0))->empty());

  // A lease let go is free; one run out too, and for a record whose write went out unanswered
  // its settle after that (where other instances may have held it).
  ASSERT_TRUE(this->store->release("due now"));
  EXPECT_EQ(namesOf(*this->store->leaseDue(asking(10, t0))), (std::vector<std::string>{"due now"}));
  const auto wait = lease + asking(0, t0).writeSettle + 2s;
  this->kind.passTime(wallClock::now() + wait);
  EXPECT_EQ(namesOf(*this->store->leaseDue(asking(10, t0 + wait))),
            (std::vector<std::string>{"due long ago", "recovering", "write settled", "due now",
                                      "due later", "write settling"}));
}

// The times below are the lease's thirds, from `start`: 0, 2 (lease = 3 thirds), 4, 6, 8.
TYPED_TEST(anyStore, renewsOnlyLeasesNotRunOut) {
  if constexpr (!TypeParam::keeps) GTEST_SKIP() << "keeps nothing: the book holds every record";
  const auto start = wallClock::now();
  const auto at = [&](int thirds) {
    const auto when = start + thirds * lease / 3;
    this->kind.passTime(when);
    return when;
  };
  ASSERT_TRUE(this->store->write({keep(owing("a", start - 1s)), keep(owing("b", start))}));
  ASSERT_EQ(this->store->leaseDue(asking(1, at(0)))->size(), 1u);  // "a", until 3
  ASSERT_EQ(this->store->leaseDue(asking(1, at(2)))->size(), 1u);  // "b", until 5
  auto held = this->store->renewLeases({"a", "b"}, lease, at(4));  // "a" has run out
  ASSERT_TRUE(held) << held.error();
  EXPECT_EQ(*held, (std::vector<std::string>{"b"}));
  // "b" renewed until 7: not due at 6; "a" is, to anyone.
  EXPECT_EQ(namesOf(*this->store->leaseDue(asking(10, at(6)))), (std::vector<std::string>{"a"}));
  EXPECT_EQ(namesOf(*this->store->leaseDue(asking(10, at(8)))), (std::vector<std::string>{"b"}));
}

// A lease is renewed only for the records asked for: one the instance let go runs out, however
// often the instance renews the others.
TYPED_TEST(anyStore, renewsOnlyTheLeasesAskedFor) {
  if constexpr (!TypeParam::keeps) GTEST_SKIP() << "keeps nothing: the book holds every record";
  const auto start = wallClock::now();
  ASSERT_TRUE(this->store->write({keep(owing("kept", start)), keep(owing("let go", start))}));
  ASSERT_EQ(this->store->leaseDue(asking(2, start))->size(), 2u);
  const auto renewal = start + lease * 2 / 3;
  this->kind.passTime(renewal);
  auto held = this->store->renewLeases({"kept"}, lease, renewal);
  ASSERT_TRUE(held) << held.error();
  EXPECT_EQ(*held, (std::vector<std::string>{"kept"}));
  const auto runOut = start + lease * 4 / 3;
  this->kind.passTime(runOut);
  EXPECT_EQ(namesOf(*this->store->leaseDue(asking(10, runOut))),
            (std::vector<std::string>{"let go"}));
}

// A write under the lease holds the lease for as long again: the GLPI write that follows it has
// all of it.
TYPED_TEST(anyStore, writesUnderALeaseOnlyWhileHoldingIt) {
  if constexpr (!TypeParam::keeps) GTEST_SKIP() << "keeps nothing: the book holds every record";
  const auto start = wallClock::now();
  ASSERT_TRUE(this->store->write({keep(owing("db", start))}));
  const auto ticket = [](std::int64_t id) { return [id](monitorRecord& r) { r.ticket = id; }; };
  const auto ticketNow = [&] { return (*this->store->read("db"))->ticket; };

  auto unleased = this->store->updateLeased("db", ticket(1), start, lease);
  ASSERT_TRUE(unleased) << unleased.error();
  EXPECT_FALSE(*unleased);
  EXPECT_EQ(ticketNow(), 0);

  ASSERT_EQ(this->store->leaseDue(asking(1, start))->size(), 1u);  // until start + lease
  const auto written = start + lease * 2 / 3;
  this->kind.passTime(written);
  auto held = this->store->updateLeased("db", ticket(2), written, lease);
  ASSERT_TRUE(held) << held.error();
  ASSERT_TRUE(*held);
  EXPECT_EQ((*held)->ticket, 2);
  EXPECT_EQ(ticketNow(), 2);
  // Past the lease taken, short of the one the write renewed: still held.
  const auto renewed = start + lease * 4 / 3;
  this->kind.passTime(renewed);
  EXPECT_TRUE(this->store->leaseDue(asking(1, renewed))->empty());

  const auto runOut = written + lease + lease / 3;
  this->kind.passTime(runOut);
  auto late = this->store->updateLeased("db", ticket(3), runOut, lease);
  ASSERT_TRUE(late) << late.error();
  EXPECT_FALSE(*late);
  ASSERT_EQ(this->store->leaseDue(asking(1, runOut))->size(), 1u);
  ASSERT_TRUE(this->store->release("db"));
  EXPECT_FALSE(*this->store->updateLeased("db", ticket(4), runOut, lease));
  EXPECT_EQ(ticketNow(), 2);
}

TEST(storeSetting, refusesWhatCannotBeUsedAndNeverShowsAPassword) {
  testsupport::scratchFolder folder;
  const struct {
    std::string setting;
    std::string error;
  } cases[] = {
      {"mariadb://tarnwick:s3cret@db.example.org/tarnwick",
       "BRIDGE_STATE: a password does not belong in the URL: put it in a file and name that file "
       "in BRIDGE_STATE_PASSWORD_FILE"},
      {"mariadb://db.example.org/tarnwick", "BRIDGE_STATE: no user: mariadb://USER@HOST/DATABASE"},
      {"mariadb://tarnwick@db.example.org",
       "BRIDGE_STATE: no database: mariadb://USER@HOST/DATABASE"},
      {"mariadb://tarnwick@db.example.org/",
       "BRIDGE_STATE: no database: mariadb://USER@HOST/DATABASE"},
      {"mariadb://tarnwick@:3306/tarnwick", "BRIDGE_STATE: no host"},
      {"mariadb://tarnwick@db.example.org:99999/tarnwick",
       "BRIDGE_STATE: port 99999 is not a number from 1 to 65535"},
      {"mariadb://tarnwick@[::1/tarnwick", "BRIDGE_STATE: an IPv6 address without ]"},
      {"mariadb://tarnwick@db.example.org/tarnwick?ssl-verify=yes",
       "BRIDGE_STATE: ssl-verify wants 1 or 0, not yes"},
      {"mariadb://tarnwick@db.example.org/tarnwick?sslca=/etc/ca.pem",
       "BRIDGE_STATE: unknown parameter sslca (ssl-ca, ssl-verify and ssl are known)"},
  };
  for (const auto& c : cases) {
    auto store = recordStore::open(c.setting, {.passwordFile = "", .instance = "a"});
    ASSERT_FALSE(store) << c.setting;
    EXPECT_EQ(store.error(), c.error) << c.setting;
    EXPECT_EQ(store.error().find("s3cret"), std::string::npos);
  }
  const std::string missing = folder.file("password");
  auto store = recordStore::open("mariadb://tarnwick@db.example.org/tarnwick",
                                 {.passwordFile = missing, .instance = "a"});
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error(), "BRIDGE_STATE_PASSWORD_FILE " + missing +
                               ": cannot be read: No such file or directory");
}

// A URL mistyped is still a URL: taken for a file path, it would be shown whole in the error,
// its password with it. `tarnwick check` reads the setting too, and refuses it alike.
TEST(storeSetting, takesAMistypedURLForAURLAndNeverShowsItsPassword) {
  testsupport::scratchFolder folder;
  const std::string useMariadb = "(use mariadb://USER@HOST/DATABASE, or a file path)";
  const std::string twoSlashes =
      "BRIDGE_STATE: a mariadb URL begins with mariadb:// (mariadb://USER@HOST/DATABASE)";
  const std::string inTheURL =
      "BRIDGE_STATE: a password does not belong in the URL: put it in a file and name that file "
      "in BRIDGE_STATE_PASSWORD_FILE";
  const std::string blank =
      "BRIDGE_STATE: begins or ends with a blank (a space, a tab or a line end): write it without";
  const struct {
    std::string setting;
    std::string error;
    bool refusedOnReading;  // by settings::read already, before any store is opened
  } cases[] = {
      {"mysql://user:secret@db/x", "BRIDGE_STATE: unknown scheme \"mysql\" " + useMariadb, true},
      {"postgresql+ssl://user:secret@db/x",
       "BRIDGE_STATE: unknown scheme \"postgresql+ssl\" " + useMariadb, true},
      {"maria:/user:secret@db/x", "BRIDGE_STATE: unknown scheme \"maria\" " + useMariadb, true},
      {"MARIADB://user:secret@db/x", inTheURL, false},
      {"mariadb:/user:secret@db/x", twoSlashes, true},
      {"MariaDB:user:secret@db/x", twoSlashes, true},
      {" mariadb://user:secret@db/x", blank, true},
      {"mariadb://user:secret@db/x\r", blank, true},
      {"\t/var/lib/tarnwick/secret.db", blank, true},
      // A file path after all, but one that reads as a user and a password is shown without it.
      {folder.file("mariadb//user:secret@db/x"),
       "state " + folder.file("mariadb//user:***@db/x") + ": No such file or directory", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    auto store = recordStore::open(c.setting, {.passwordFile = "", .instance = "a"});
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error(), c.error);
    EXPECT_EQ(store.error().find("secret"), std::string::npos);
    const auto read = settings::read([&](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "BRIDGE_STATE") return c.setting;
      return std::nullopt;
    });
    if (c.refusedOnReading) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.error);
    } else {
      EXPECT_TRUE(read) << read.error();
    }
  }
}

// Schemes are case-insensitive (RFC 3986): a mariadb URL in any letter case is one.
TEST(storeSetting, takesTheSchemeInAnyLetterCase) {
  for (const std::string scheme : {"MARIADB", "MariaDB"}) {
    auto store = recordStore::open(scheme + "://tarnwick@127.0.0.1:1/tarnwick",
                                   {.passwordFile = "", .instance = "a"});
    ASSERT_FALSE(store) << scheme;
    EXPECT_TRUE(
        store.error().starts_with("state mariadb://tarnwick@127.0.0.1:1/tarnwick: connecting: "))
        << store.error();
  }
}

// The password file is read once, when the store is opened; what cannot be a password is
// refused in one line naming the file, and a file others may read is taken, but said so.
TEST(storeSetting, readsThePasswordFileOrSaysWhyNot) {
  testsupport::scratchFolder folder;
  std::filesystem::create_directory(folder.file("folder"));
  const auto file = [&](const std::string& name, const std::string& text, mode_t mode) {
    const std::string path = folder.write(name, text);
    ::chmod(path.c_str(), mode);
    return path;
  };
  const auto opens = [](const std::string& path) { return "BRIDGE_STATE_PASSWORD_FILE " + path; };
  const struct {
    std::string path;
    std::string password;  // "": refused
    std::string said;      // the error, or the warning
  } cases[] = {
      {file("plain", "s3cret\n", 0600), "s3cret", ""},
      {file("windows", "s3cret\r\n", 0400), "s3cret", ""},
      {file("group", "s3cret", 0640), "s3cret",
       "BRIDGE_STATE_PASSWORD_FILE: " + folder.file("group") +
           " is readable by others (mode 0640): chmod 600 it"},
      {file("world", "s3cret\n", 0644), "s3cret",
       "BRIDGE_STATE_PASSWORD_FILE: " + folder.file("world") +
           " is readable by others (mode 0644): chmod 600 it"},
      {folder.file("missing"), "",
       opens(folder.file("missing")) + ": cannot be read: No such file or directory"},
      {folder.file("folder"), "", opens(folder.file("folder")) + ": is a directory, not a file"},
      {file("empty", "", 0600), "", opens(folder.file("empty")) + ": is empty"},
      {file("newline", "\n", 0600), "", opens(folder.file("newline")) + ": is empty"},
      {"/dev/null", "", opens("/dev/null") + ": is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto read = readStatePassword(c.path);
    if (c.password.empty()) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.said);
      continue;
    }
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->password, c.password);
    EXPECT_EQ(read->warning, c.said);
  }
}

TEST(storeSetting, refusesAPasswordFileItMayNotRead) {
  if (::geteuid() == 0) GTEST_SKIP() << "running as root, which reads any file";
  testsupport::scratchFolder folder;
  const std::string path = folder.write("locked", "s3cret");
  ASSERT_EQ(::chmod(path.c_str(), 0200), 0);
  const auto read = readStatePassword(path);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(),
            "BRIDGE_STATE_PASSWORD_FILE " + path + ": cannot be read: Permission denied");
}

}  // namespace
}  // namespace tarnwick
