// The record book in memory, driven as the webhooks and the worker drive it: what each event's
// answer waits for, which step the worker is handed, and the bound on the records kept.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/records.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

kumaWebhook event(std::string monitor, std::int64_t status) {
  kumaWebhook e;
  e.Monitor.Name = std::move(monitor);
  e.Heartbeat.Status = status;
  return e;
}

class memoryBook : public ::testing::Test {
 protected:
  recordStore store = std::move(*recordStore::open(""));
  recordBook book{store, retryPolicy{}};
  std::jthread committer{[this] { book.runCommits(); }};

  ~memoryBook() override {
    book.beginStop();
    book.finishStop();
  }

  // Accepts the event; the future holds its answer once there is one.
  std::future<acceptance> send(std::string monitor, std::int64_t status) {
    auto answered = std::make_shared<std::promise<acceptance>>();
    auto future = answered->get_future();
    book.accept(event(std::move(monitor), status),
                [answered](acceptance a) { answered->set_value(a); });
    return future;
  }

  static bool pending(std::future<acceptance>& f) {
    return f.wait_for(100ms) == std::future_status::timeout;
  }
};

TEST_F(memoryBook, answersADownOnceItsStepEndsAndAnUpAtOnce) {
  auto down = send("db", 0);
  const auto job = book.take();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->step, workStep::openTicket);
  EXPECT_TRUE(pending(down)) << "answered before GLPI was asked";
  book.finish(*job, {.failure = std::nullopt, .ticket = 7, .ticketStatus = 1});
  EXPECT_EQ(down.get(), acceptance::handled);

  auto up = send("db", 1);
  EXPECT_EQ(up.get(), acceptance::handled);
  const auto recovery = book.take();
  ASSERT_TRUE(recovery);
  EXPECT_EQ(recovery->step, workStep::recover);
  EXPECT_EQ(recovery->record.recovery->ticket, 7);

  // A down behind a recovery GLPI fails fails with it; the next one is handed the down.
  auto again = send("db", 0);
  book.awaitCommits();
  book.finish(*recovery, {.failure = glpiError{.kind = failureKind::passing, .text = "x"},
                          .ticket = 0,
                          .ticketStatus = 0});
  EXPECT_EQ(again.get(), acceptance::glpiFailed);
  EXPECT_EQ(book.summary().backlog, 1u);
}

TEST_F(memoryBook, anUpAnswersTheDownItDrops) {
  auto down = send("db", 0);
  auto up = send("db", 1);
  EXPECT_EQ(up.get(), acceptance::handled);
  EXPECT_EQ(down.get(), acceptance::handled);
  const auto job = book.take();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->step, workStep::recover) << "the up's search, not the down's ticket";
}

TEST_F(memoryBook, stopsTakingMonitorsPastItsBound) {
  std::vector<std::future<acceptance>> answers;
  answers.reserve(mostRecords);
  for (std::size_t i = 0; i < mostRecords; ++i) answers.push_back(send(fmt::format("m{}", i), 1));
  for (auto& a : answers) ASSERT_EQ(a.get(), acceptance::handled);
  EXPECT_EQ(send("one more", 1).get(), acceptance::tooMany);
  EXPECT_EQ(send("m0", 1).get(), acceptance::handled) << "a monitor with a record is served";
}

TEST_F(memoryBook, refusesWaitingDownsOnceStopping) {
  auto down = send("db", 0);
  ASSERT_TRUE(pending(down));
  book.beginStop();
  EXPECT_EQ(down.get(), acceptance::stopping);
  EXPECT_FALSE(book.take()) << "no step begins once stopping";
  EXPECT_EQ(send("web", 0).get(), acceptance::stopping);
  EXPECT_EQ(book.finishStop(), 0u) << "a refused down leaves no work behind";
}

// A solved ticket that a down may reopen is kept with the record until its time is up, and then
// let go: the next down finds none.
TEST_F(memoryBook, letsASolvedTicketGoWhenItsTimeIsUp) {
  send("db", 1).get();
  auto recovery = book.take();
  ASSERT_TRUE(recovery);
  stepResult solved{.failure = std::nullopt, .ticket = 0, .ticketStatus = 0};
  solved.solved =
      solvedTicket{.ticket = 7, .until = wallClock::now() + 200ms, .reopenTried = false};
  book.finish(*recovery, solved);

  auto down = send("db", 0);
  auto soon = book.take();
  ASSERT_TRUE(soon);
  ASSERT_TRUE(soon->record.reopenable);
  EXPECT_EQ(soon->record.reopenable->ticket, 7);
  book.finish(*soon, {.failure = std::nullopt, .ticket = 0, .ticketStatus = 0});
  EXPECT_EQ(down.get(), acceptance::handled);

  // No ticket: the worker's take() lets the record's solved ticket go at its time.
  send("db", 1).get();
  recovery = book.take();
  ASSERT_TRUE(recovery);
  solved.solved->until = wallClock::now() + 200ms;
  book.finish(*recovery, solved);
  auto later = std::async(std::launch::async, [this] { return book.take(); });
  std::this_thread::sleep_for(400ms);
  auto after = send("db", 0);
  const auto job = later.get();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->step, workStep::openTicket);
  EXPECT_FALSE(job->record.reopenable);
}

// An up leaves its record with nothing to do, and the record is kept: a down Kuma sent before
// that up, come late, is seen to be older and changes nothing but a count; a later one is an
// outage again.
TEST(recordBookOrder, anEventOlderThanTheRecordsLatestChangesNothing) {
  recordStore store = std::move(*recordStore::open(""));
  int outOfOrder = 0;
  recordBook book{store, retryPolicy{}, {.outOfOrder = [&] { ++outOfOrder; }}};
  std::jthread committer{[&] { book.runCommits(); }};
  const struct stopsFirst {
    recordBook& book;
    ~stopsFirst() {
      book.beginStop();
      book.finishStop();
    }
  } stops{book};
  const auto send = [&](std::int64_t status, std::string time) {
    kumaWebhook e = event("db", status);
    e.Heartbeat.Time = std::move(time);
    auto answered = std::make_shared<std::promise<acceptance>>();
    auto future = answered->get_future();
    book.accept(e, [answered](acceptance a) { answered->set_value(a); });
    return future;
  };

  auto down = send(0, "2026-03-14 09:26:53.589");
  auto job = book.take();
  ASSERT_TRUE(job);
  book.finish(*job, {.failure = std::nullopt, .ticket = 7, .ticketStatus = 1});
  ASSERT_EQ(down.get(), acceptance::handled);
  ASSERT_EQ(send(1, "2026-03-14 09:29:54.031").get(), acceptance::handled);
  job = book.take();
  ASSERT_TRUE(job);
  book.finish(*job, {.failure = std::nullopt, .ticket = 0, .ticketStatus = 0});
  ASSERT_EQ(book.summary().backlog, 0u);

  EXPECT_EQ(send(0, "2026-03-14 09:26:53.589").get(), acceptance::handled);
  EXPECT_EQ(outOfOrder, 1);
  EXPECT_EQ(book.summary().backlog, 0u) << "the old down was taken as a new outage";

  auto again = send(0, "2026-03-14 09:41:07.112");
  job = book.take();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->step, workStep::openTicket);
  EXPECT_EQ(job->record.last.Heartbeat.Time, "2026-03-14 09:41:07.112");
  book.finish(*job, {.failure = std::nullopt, .ticket = 8, .ticketStatus = 1});
  EXPECT_EQ(again.get(), acceptance::handled);
  EXPECT_EQ(outOfOrder, 1);
}

}  // namespace
}  // namespace tarnwick
