// The steps of a monitor's work against tickets held in memory, with GLPI failing each of its
// calls in turn: whichever call fails, and however (answered or not, the write made or not),
// the retries that follow leave one ticket for the outage, one recovery note on a solved
// ticket, and the ticket as the work says. No HTTP: the record and the record book are the
// worker's own, over a memory store.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/metrics.hpp"
#include "core/records.hpp"
#include "desk/rules.hpp"
#include "glpi/steps.hpp"
#include "glpi/ticketdesk.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

// How the chosen call fails.
struct failure {
  const char* name;
  bool answered;
  enum class write { unmade, madeFirst, heldUntilTheSettle } made;
};

const failure failures[] = {
    {"answered, nothing made", true, failure::write::unmade},
    {"answered after the write was made", true, failure::write::madeFirst},
    {"no answer, nothing made", false, failure::write::unmade},
    // GLPI finishes a request whose client has gone: the write is made within the settle.
    {"no answer, the write made later", false, failure::write::heldUntilTheSettle},
};

// GLPI's tickets and follow-ups in memory, failing one chosen call.
class fakeDesk final : public ticketDesk {
 public:
  static constexpr std::int64_t statusNew = 1;

  struct ticket {
    std::int64_t id = 0;
    std::string title;
    std::int64_t status = statusNew;
    std::string solvedAt;
    std::vector<std::string> followups;
  };

  // The call `n` from now (0: the next) fails as `how` says; the calls after it go through.
  void failCall(std::size_t n, const failure& how) {
    calls_ = 0;
    failAt_ = n;
    how_ = &how;
    failed_ = false;
  }
  bool failed() const { return failed_; }

  // The writes GLPI held are made: an attempt that waited for the settle comes after them.
  void settle() {
    for (auto& make : held_) make();
    held_.clear();
  }

  std::int64_t seed(std::string title) { return open(std::move(title)); }
  const std::vector<ticket>& tickets() const { return tickets_; }

  glpiResult<std::int64_t> openTicketFor(std::string_view, std::string_view title) override {
    if (auto failed = failedRead()) return std::unexpected(*failed);
    for (const ticket& t : tickets_) {
      if (t.title == title && stateOf(t).isOpen()) return t.id;
    }
    return 0;
  }

  glpiResult<std::int64_t> createTicket(std::string_view name, std::string_view,
                                        const ticketRouting&) override {
    const std::string title(name);
    if (auto failed = failedWrite([this, title] { open(title); })) return std::unexpected(*failed);
    return open(title);
  }

  glpiResult<void> followup(std::int64_t id, std::string_view content, followupKind kind) override {
    const auto add = [this, id, text = std::string(content), kind] {
      ticket& t = at(id);
      t.followups.push_back(text);
      // GLPI's reopening: the ticket has no one assigned, so it is new again.
      if (kind == followupKind::reopening && t.status == glpiApi::ticketStatusSolved) {
        t.status = statusNew;
        t.solvedAt.clear();
      }
    };
    if (auto failed = failedWrite(add)) return std::unexpected(*failed);
    add();
    return {};
  }

  glpiResult<std::vector<std::string>> followupTexts(std::int64_t id) override {
    if (auto failed = failedRead()) return std::unexpected(*failed);
    return at(id).followups;
  }

  glpiResult<ticketState> readTicket(std::int64_t id) override {
    if (auto failed = failedRead()) return std::unexpected(*failed);
    return stateOf(at(id));
  }

  glpiResult<std::string> solveTicket(std::int64_t id) override {
    const auto solve = [this, id] {
      ticket& t = at(id);
      t.status = glpiApi::ticketStatusSolved;
      t.solvedAt = fmt::format("2026-03-14 10:{:02}:00", ++solves_);
    };
    if (auto failed = failedWrite(solve)) return std::unexpected(*failed);
    solve();
    return "";
  }

  static ticketState stateOf(const ticket& t) {
    return {.exists = true, .status = t.status, .deleted = false, .solvedAt = t.solvedAt};
  }

 private:
  // Counts the call: whether it is the one to fail.
  bool chosen() {
    if (calls_++ != failAt_ || !how_) return false;
    failed_ = true;
    return true;
  }

  glpiError error() const {
    return {.kind = failureKind::passing,
            .text = fmt::format("GLPI failed call {} ({})", failAt_, how_->name),
            .answered = how_->answered};
  }

  std::optional<glpiError> failedRead() {
    if (!chosen()) return std::nullopt;
    return error();
  }

  std::optional<glpiError> failedWrite(std::function<void()> make) {
    if (!chosen()) return std::nullopt;
    if (how_->made == failure::write::madeFirst) make();
    if (how_->made == failure::write::heldUntilTheSettle) held_.push_back(std::move(make));
    return error();
  }

  std::int64_t open(std::string title) {
    const auto id = static_cast<std::int64_t>(tickets_.size()) + 1;
    tickets_.push_back({.id = id,
                        .title = std::move(title),
                        .status = statusNew,
                        .solvedAt = {},
                        .followups = {}});
    return id;
  }

  ticket& at(std::int64_t id) { return tickets_.at(static_cast<std::size_t>(id - 1)); }

  std::vector<ticket> tickets_;
  std::vector<std::function<void()>> held_;
  int solves_ = 0;
  std::size_t calls_ = 0;
  std::size_t failAt_ = 0;
  const failure* how_ = nullptr;
  bool failed_ = false;
};

kumaWebhook event(std::int64_t status, std::string time) {
  kumaWebhook e;
  e.Monitor.Name = "db";
  e.Heartbeat.Status = status;
  e.Heartbeat.Time = std::move(time);
  return e;
}

const kumaWebhook down = event(0, "2026-03-14 09:00:00.000");
const kumaWebhook up = event(1, "2026-03-14 09:05:00.000");
const kumaWebhook downAgain = event(0, "2026-03-14 09:07:00.000");

const ticketRules& rules() {
  static const ticketRules built = ticketRules::builtIn({}, "https://status.example.org");
  return built;
}

// Failed work is tried again at once, for as long as it takes. The settle after a write sent
// unanswered takes no time either: the fake makes what it held when an attempt that the record
// holds back for it begins.
retryPolicy atOnce() {
  return {.retryFor = 1h,
          .retryForText = "1h",
          .firstDelay = 0ms,
          .longestDelay = 0ms,
          .writeSettle = 0ms};
}

// One monitor's record in a book of its own, worked as the worker works it.
class worker {
 public:
  explicit worker(fakeDesk& desk) : desk_(desk) {}
  ~worker() {
    book_.beginStop();
    book_.finishStop();
  }

  // Takes the event in and works the record until it has no work left; the last step's result.
  stepResult work(const kumaWebhook& e) {
    book_.accept(e, [](acceptance) {});
    book_.awaitCommits();
    stepResult last;
    for (int steps = 0; book_.summary().backlog > 0; ++steps) {
      if (steps == 100) {
        ADD_FAILURE() << "the work is not done after 100 steps";
        break;
      }
      for (auto job = take(); job;) {
        // Held back until a write sent unanswered has settled: GLPI has made it by then.
        if (job->record.writeSentAt) desk_.settle();
        last = job->step == workStep::recover ? recover(at_, *job) : openTicket(at_, *job);
        job = book_.finishAndGoOn(*job, last);
      }
    }
    return last;
  }

 private:
  // The next step, which is due at once; a book that never hands it out ends the test.
  std::optional<workJob> take() {
    auto next = std::async(std::launch::async, [this] { return book_.take(); });
    if (next.wait_for(60s) == std::future_status::timeout) {
      ADD_FAILURE() << "no step handed out";
      book_.beginStop();
    }
    return next.get();
  }

  fakeDesk& desk_;
  recordStore store_ = std::move(*recordStore::open(""));
  recordBook book_{store_, atOnce()};
  std::jthread committer_{[this] { book_.runCommits(); }};
  bridgeMetrics metrics_{"test"};
  const stepContext at_{.tickets = desk_,
                        .book = book_,
                        .metrics = metrics_,
                        .rules = rules(),
                        .onUp = upAction::solve,
                        .reopenWithin = 1h};
};

struct scenario {
  const char* name;
  bool seeded;  // GLPI holds the outage's open ticket, the record does not know it
  std::vector<kumaWebhook> before;  // worked with GLPI failing nothing
  kumaWebhook event;                // whose work GLPI fails a call of
  bool solved;                      // the ticket's end: solved, else open
  std::size_t notes;                // recovery notes on it
  std::size_t reopenings;           // follow-ups that reopened it
};

const scenario scenarios[] = {
    {"a down", false, {}, down, false, 0, 0},
    {"an up after it", false, {down}, up, true, 1, 0},
    {"an up whose record lost the ticket", true, {}, up, true, 1, 0},
    {"a down soon after the solve", false, {down, up}, downAgain, false, 1, 1},
};

bool reopening(const std::string& followup) {
  return followup.starts_with("down again: ");
}

void expectWorkDone(const scenario& s, const fakeDesk& desk, const stepResult& last) {
  ASSERT_EQ(desk.tickets().size(), 1u) << "one ticket for the outage";
  const fakeDesk::ticket& t = desk.tickets().front();
  const ticketState state = fakeDesk::stateOf(t);
  EXPECT_EQ(state.isOpen(), !s.solved) << "status " << t.status;
  const auto reopenings = static_cast<std::size_t>(std::ranges::count_if(t.followups, reopening));
  EXPECT_EQ(reopenings, s.reopenings);
  EXPECT_EQ(t.followups.size() - reopenings, s.notes) << "recovery notes";
  EXPECT_FALSE(last.failure) << last.failure->text;
  if (s.solved) {
    ASSERT_TRUE(last.solved) << "a down soon after may reopen it";
    EXPECT_EQ(last.solved->ticket, t.id);
    EXPECT_EQ(last.solved->solvedAt, t.solvedAt);
  } else {
    EXPECT_EQ(last.ticket, t.id) << "the record holds the outage's ticket";
  }
}

// Every call of the work fails in turn, each way a call can fail, until a run goes through
// with none failed.
TEST(stepsUnderFailure, leaveOneTicketWhicheverGlpiCallFails) {
  for (const scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    for (const failure& how : failures) {
      SCOPED_TRACE(how.name);
      bool failedOne = true;
      for (std::size_t n = 0; failedOne; ++n) {
        SCOPED_TRACE(fmt::format("GLPI call {} fails", n));
        ASSERT_LT(n, 50u) << "the work never ends without a failure";
        fakeDesk desk;
        if (s.seeded) desk.seed(rules().titleFor(s.event));
        worker w(desk);
        for (const kumaWebhook& e : s.before) ASSERT_FALSE(w.work(e).failure);
        desk.failCall(n, how);
        const stepResult last = w.work(s.event);
        failedOne = desk.failed();
        // What GLPI still holds back it makes in the end.
        desk.settle();
        expectWorkDone(s, desk, last);
        if (n == 0) {
          ASSERT_TRUE(failedOne) << "the work asks GLPI nothing";
        }
      }
    }
  }
}

}  // namespace
}  // namespace tarnwick
