// The record book over a state file whose n-th write fails inside the process, for n = 0, 1, 2,
// ... until a run goes through with nothing failed: every event answered 202 is in the file
// afterwards, one answered 503 changed nothing there, and what a step found out, carried by a
// commit that failed, goes into the next one that does not.

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

#include "core/records.hpp"
#include "stores/storebackend.hpp"
#include "tests/support/failingbackend.hpp"
#include "tests/support/scratch.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

struct sent {
  std::string monitor;
  std::int64_t status;
  std::string time;
};

// One run: the events below, a down's step finished between them, and the file read back.
struct run {
  std::map<std::string, std::string> lastStored;  // monitor: the time of its last 202
  bool ticketCarried = false;                     // a commit after the step's end went through
  std::vector<monitorRecord> file;
  std::size_t failed = 0;
};

run runFailing(std::size_t failingWrite) {
  testsupport::scratchFolder folder;
  const std::string path = folder.file("state.db");
  auto real = sqliteBackend(path);
  EXPECT_TRUE(real) << real.error();
  run out;
  {
    auto backend =
        std::make_unique<testsupport::failingBackend>(std::move(*real), std::set{failingWrite});
    auto* failing = backend.get();
    recordStore store = recordStore::over(std::move(backend));
    recordBook book(store, retryPolicy{.retryFor = 1h, .retryForText = "1h"});
    std::jthread committer([&] { book.runCommits(); });
    const auto send = [&](const sent& s) {
      kumaWebhook e;
      e.Monitor.Name = s.monitor;
      e.Heartbeat.Status = s.status;
      e.Heartbeat.Time = s.time;
      auto answered = std::make_shared<std::promise<acceptance>>();
      auto future = answered->get_future();
      book.accept(e, [answered](acceptance a) { answered->set_value(a); });
      const acceptance a = future.get();
      EXPECT_TRUE(a == acceptance::stored || a == acceptance::notStored) << static_cast<int>(a);
      if (a == acceptance::stored) out.lastStored[s.monitor] = s.time;
      return a == acceptance::stored;
    };
    send({"a", 0, "2026-03-14 09:00:00.000"});
    send({"b", 0, "2026-03-14 09:00:01.000"});
    if (out.lastStored.contains("a")) {
      auto job = book.take();
      EXPECT_TRUE(job);
      if (job) {
        const bool kept = book.progress(
            *job, [](monitorRecord& r) { r.writeSentAt = wallClock::time_point(1h); });
        book.finish(*job, kept ? stepResult{.failure = std::nullopt, .ticket = 7, .ticketStatus = 1}
                               : stepResult{.failure = glpiError{.kind = failureKind::passing,
                                                                 .text = "not kept",
                                                                 .answered = true},
                                            .ticket = 0,
                                            .ticketStatus = 0});
        out.ticketCarried = kept && send({"c", 0, "2026-03-14 09:00:02.000"});
      }
    }
    send({"b", 1, "2026-03-14 09:00:03.000"});
    send({"d", 0, "2026-03-14 09:00:04.000"});
    book.beginStop();
    book.finishStop();
    committer.join();
    out.failed = failing->failed();
  }
  auto reread = recordStore::open(path);
  if (!reread) {
    ADD_FAILURE() << reread.error();
    return out;
  }
  auto file = reread->loadAll();
  EXPECT_TRUE(file) << file.error();
  if (file) out.file = std::move(*file);
  return out;
}

TEST(storeFaults, everyEventAnswered202IsKeptWhicheverWriteFails) {
  for (std::size_t n = 0;; ++n) {
    SCOPED_TRACE(testing::Message() << "write " << n << " failing");
    const run r = runFailing(n);
    std::map<std::string, const monitorRecord*> byMonitor;
    for (const monitorRecord& record : r.file) byMonitor[record.monitor] = &record;
    for (const auto& [monitor, time] : r.lastStored) {
      ASSERT_TRUE(byMonitor.contains(monitor)) << monitor << " was answered 202 and is lost";
      EXPECT_EQ(byMonitor[monitor]->last.Heartbeat.Time, time) << monitor;
    }
    for (const auto& [monitor, record] : byMonitor) {
      EXPECT_TRUE(r.lastStored.contains(monitor)) << monitor << " is kept, answered 503 only";
    }
    if (r.ticketCarried) {
      ASSERT_TRUE(byMonitor.contains("a"));
      EXPECT_EQ(byMonitor["a"]->ticket, 7) << "the step's end, carried by a failed commit, is lost";
      EXPECT_FALSE(byMonitor["a"]->wantsTicket);
    }
    if (r.failed == 0) break;  // the run went through with nothing failed: every write was tried
    ASSERT_LT(n, 50u);
  }
}

}  // namespace
}  // namespace tarnwick
