// The state file: records kept whole across a reopening, its rights, its schema, one tarnwick at
// a time.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "cmd/bridge/store.hpp"
#include "lib/sqlite.hpp"
#include "tests/support/scratch.hpp"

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
                            .noted = false};
  r.reopenable = solvedTicket{.ticket = 41, .until = r.receivedAt + 10min, .reopenTried = true};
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
                               ": opening: schema version 99 is newer than this tarnwick's 3: it "
                               "was written by a later release");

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
  EXPECT_FALSE(r.recovery->outage);
  EXPECT_FALSE(r.outage);
  EXPECT_FALSE(r.reopenable);
  EXPECT_EQ(r.attempts, 2);
  // Written again in the new schema, and read back the same.
  ASSERT_TRUE(store->write({keep(r)}));
  EXPECT_EQ(store->loadAll()->front(), r);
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

}  // namespace
}  // namespace tarnwick
