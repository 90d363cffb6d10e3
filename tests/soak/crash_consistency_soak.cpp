// tarnwick with a state file, killed (SIGKILL) or stopped (SIGTERM) at random moments of storms
// of downs and ups while GLPI fails now and then, with its store's disk full for a while, and
// with GLPI away for longer than a storm. Whatever happens, once tarnwick has drained its backlog
// GLPI holds what Kuma last said of each monitor, as far as the answers tell it, and never a
// duplicate: one open ticket at most per monitor, no more tickets than outages that could have
// begun, one recovery note on every solved ticket and none on an open one.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/standin/glpistandin.hpp"
#include "tests/support/crowd.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/exposition.hpp"
#include "tests/support/freezable.hpp"
#include "tests/support/glpiaccess.hpp"
#include "tests/support/glpiroutes.hpp"
#include "tests/support/kuma.hpp"
#include "tests/support/logline.hpp"
#include "tests/support/openfiles.hpp"
#include "tests/support/requests.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/tarnwickprocess.hpp"
#include "tests/support/tmpfs.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tarnwick::testsupport;
namespace standin = tarnwick::standin;

constexpr std::size_t monitors = 200;
constexpr int rounds = 50;
// How many events a monitor gets in one round, 0 to 3, and how likely each count is.
constexpr std::array<double, 4> eventsPerRound = {1, 5, 3, 1};
constexpr std::size_t mostEventsPerRound = eventsPerRound.size() - 1;
constexpr int glpiFaultsPerRound = 3;
// A fault comes after up to this many of GLPI's requests answered as usual.
constexpr int mostRequestsBetweenFaults = 150;
// The signal lands in the storm in half the rounds, at a moment within the time the last storm
// took; in the others within this long after the storm began, mostly in the GLPI work behind it.
constexpr auto signalWithin = 600ms;

// Generous limits for a busy machine; none is expected to be reached.
constexpr auto answerPatience = 30s;
constexpr auto exitPatience = 15s;
constexpr auto drainLimit = 120s;
// /readyz probes the store at most every 5 s.
constexpr auto readyLimit = 30s;
constexpr auto readyPatience = 10s;
constexpr rlim_t openFilesNeeded = 2 * monitors * mostEventsPerRound + 1024;

constexpr std::string_view titlePrefix = "[kuma] ";

// What an answer says of its event.
enum class fate {
  accepted,  // 202: in the store
  unknown,   // no answer: the kill or the stop cut it, and it may or may not be stored
  refused,   // 503 "not stored" or "state file gone": never acted on
};

struct sentEvent {
  std::int64_t status = down;
  fate how = fate::accepted;
};

// Every event each monitor was sent, in order, with what its answer said.
class ledger {
 public:
  // An answer that is none of the three fates is a failure of its own, and counts as unknown.
  void note(std::size_t monitor, std::int64_t status, const answer& a) {
    fate how = fate::unknown;
    if (a.status == 202 && a.body.empty()) {
      how = fate::accepted;
    } else if (a.status == 503 && (a.body == "not stored\n" || a.body == "state file gone\n")) {
      how = fate::refused;
    } else if (a.status == 503 && a.body == "store slow\n") {
      // The commit took too long to wait for: it may land all the same.
      how = fate::unknown;
    } else if (a.status != 0) {
      ADD_FAILURE() << "the webhook of monitor " << monitor << " answered " << a.status << " "
                    << a.body;
    }
    events_[monitor].push_back({.status = status, .how = how});
    ++counts_[how];
  }

  // The status GLPI must be in line with: the last accepted event's, unless an event whose
  // fate is unknown came after it. Nothing when the answers do not tell.
  std::optional<std::int64_t> settled(std::size_t monitor) const {
    for (auto it = events_[monitor].rbegin(); it != events_[monitor].rend(); ++it) {
      if (it->how == fate::refused) continue;
      if (it->how == fate::unknown) return std::nullopt;
      return it->status;
    }
    return std::nullopt;
  }

  // How many outages can have begun: each down that may be stored and is the first such event
  // or follows an up that may be stored.
  std::size_t outagesAtMost(std::size_t monitor) const {
    std::size_t outages = 0;
    std::optional<std::int64_t> before;
    for (const sentEvent& e : events_[monitor]) {
      if (e.how == fate::refused) continue;
      if (e.status == down && before != down) ++outages;
      before = e.status;
    }
    return outages;
  }

  // "down 202, up ?, down 503": for a failure message.
  std::string history(std::size_t monitor) const {
    std::string out;
    for (const sentEvent& e : events_[monitor]) {
      const std::string_view answered = e.how == fate::accepted  ? "202"
                                        : e.how == fate::refused ? "503"
                                                                 : "?";
      out += fmt::format("{}{} {}", out.empty() ? "" : ", ", e.status == down ? "down" : "up",
                         answered);
    }
    return out;
  }

  std::size_t count(fate how) const {
    const auto it = counts_.find(how);
    return it == counts_.end() ? 0 : it->second;
  }

 private:
  std::array<std::vector<sentEvent>, monitors> events_{};
  std::map<fate, std::size_t> counts_{};
};

// One round's events as waves: wave i holds the i-th event of every monitor that has one, so a
// monitor's events go out one after another and different monitors' side by side.
struct wave {
  std::vector<std::size_t> monitor;
  std::vector<std::int64_t> status;
};

std::vector<wave> planRound(std::mt19937_64& random) {
  std::discrete_distribution<std::size_t> count(eventsPerRound.begin(), eventsPerRound.end());
  std::bernoulli_distribution isDown(0.5);
  std::vector<wave> waves(mostEventsPerRound);
  for (std::size_t m = 0; m < monitors; ++m) {
    const std::size_t events = count(random);
    for (std::size_t i = 0; i < events; ++i) {
      waves[i].monitor.push_back(m);
      waves[i].status.push_back(isDown(random) ? down : up);
    }
  }
  std::erase_if(waves, [](const wave& w) { return w.monitor.empty(); });
  return waves;
}

// How GLPI fails now and then. `handled`: the request took effect before its answer was lost
// or bent, as when GLPI commits and then the connection or a proxy in front of it fails.
standin::fault glpiFault(std::mt19937_64& random) {
  const std::string sqlError = R"(["ERROR_SQL","Unexpected SQL Error"])";
  const std::chrono::milliseconds slow{std::uniform_int_distribution<int>(200, 1000)(random)};
  const standin::fault kinds[] = {
      {.status = 500, .body = sqlError},
      {.status = 500, .body = sqlError, .handled = true},
      {.drop = true},
      {.drop = true, .handled = true},
      {.delay = slow},
      {.delay = slow, .handled = true},
  };
  return kinds[std::uniform_int_distribution<std::size_t>(0, std::size(kinds) - 1)(random)];
}

// Exactly the last line of a stop on SIGTERM; how many monitors it says have work left.
std::optional<std::size_t> workLeftAtStop(const std::string& message, const std::string& state) {
  static const std::regex stopped(
      R"(tarnwick stopped on SIGTERM(, work left for (\d+) monitors? kept in (.+))?)");
  std::smatch match;
  if (!std::regex_match(message, match, stopped)) return std::nullopt;
  if (!match[1].matched) return 0;
  if (match[3] != state) return std::nullopt;
  return std::stoul(match[2]);
}

// Whether `text` holds `mark` not followed by a digit: "ticket 12" is not in "ticket 123".
bool mentions(std::string_view text, std::string_view mark) {
  for (auto at = text.find(mark); at != std::string_view::npos; at = text.find(mark, at + 1)) {
    const auto next = at + mark.size();
    if (next == text.size() || !std::isdigit(static_cast<unsigned char>(text[next]))) return true;
  }
  return false;
}

struct problem {
  std::string monitor;  // "" when GLPI holds a ticket of no monitor's
  std::string text;
};

// The stand-in, tarnwick on a state file in front of it, and the ledger of what was sent.
class crashRig {
 public:
  explicit crashRig(std::string state, std::uint64_t seed)
      : state_(std::move(state)), random_(seed), names_(monitorNames(monitors)) {
    for (std::size_t m = 0; m < monitors; ++m) indexOf_[std::string(titlePrefix) + names_[m]] = m;
  }

  standin::glpiStandin glpi{standinOptions()};

  // tarnwick on the state file, pointed at `glpiURL` (the stand-in when empty).
  void start(std::string glpiURL = "") {
    auto env = glpiEnvironment(glpiURL.empty() ? glpi.baseURL() : glpiURL);
    env.push_back("BRIDGE_STATE=" + state_);
    // GLPI's slowest answers here come within 2 s: writes without an answer settle after 3.
    env.push_back("BRIDGE_WRITE_SETTLE=3s");
    auto started = tarnwickProcess::start(env, {.metrics = true});
    ASSERT_TRUE(started) << started.error();
    bridge_.emplace(std::move(*started));
  }

  // A few of GLPI's requests to come fail, at random places among them.
  void scriptFaults() {
    std::uniform_int_distribution<int> between(0, mostRequestsBetweenFaults);
    for (int i = 0; i < glpiFaultsPerRound; ++i) {
      glpi.script({.delay = 0ms}, between(random_));  // answered as usual
      glpi.script(glpiFault(random_));
      ++faults_;
    }
  }

  // One round's waves, one after another, `afterFirstWave` done between the first and the
  // second; with a signal, sent to tarnwick at a random moment from the first wave on, and no
  // wave sent once it has gone out. Then tarnwick is known to have ended as the signal asks,
  // and is started again on the same file.
  void round(int signal, const std::function<void()>& afterFirstWave = {}) {
    const std::vector<wave> waves = planRound(random_);
    // Connected beforehand, so that the signal never finds the test connecting.
    std::vector<std::vector<connection>> connections;
    for (const wave& w : waves) {
      auto opened = openConnections(bridge_->port(), w.monitor.size());
      ASSERT_TRUE(opened) << opened.error();
      connections.push_back(std::move(*opened));
    }
    std::atomic<bool> signalled = false;
    std::jthread signaller;
    if (signal != 0) {
      const auto after = signalMoment();
      signaller = std::jthread([&, after, pid = bridge_->pid()] {
        std::this_thread::sleep_for(after);
        ::kill(pid, signal);
        signalled = true;
      });
    }
    const auto began = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < waves.size() && !signalled; ++i) {
      if (!sendWave(waves[i], connections[i])) break;
      if (i == 0 && afterFirstWave) afterFirstWave();
    }
    if (!signalled) lastStorm_ = std::chrono::steady_clock::now() - began;
    ++rounds_;
    if (signal == 0) return;
    signaller = {};
    ++signals_;
    ASSERT_NO_FATAL_FAILURE(restartAfter(signal));
  }

  // One event on a connection of its own.
  void send(std::size_t monitor, std::int64_t status) {
    const auto got = bridge_->send(postWebhook(webhook(names_[monitor], status)), answerPatience);
    book_.note(monitor, status,
               got ? answer{.status = got->status, .body = got->body, .error = {}}
                   : answer{.status = 0, .body = {}, .error = got.error()});
  }

  // The signal now, and tarnwick started again once it has ended as the signal asks.
  void signalAndRestart(int signal) {
    ASSERT_EQ(::kill(bridge_->pid(), signal), 0);
    ++signals_;
    ASSERT_NO_FATAL_FAILURE(restartAfter(signal));
  }

  std::optional<double> backlog() const {
    const auto metrics = roundTrip(bridge_->metricsPort(), get("/metrics"));
    return metrics ? seriesValue(metrics->body, "tarnwick_backlog") : std::nullopt;
  }

  // GET /readyz on the metrics listener: the status and body, or nothing when no answer came.
  std::optional<reply> readiness() const {
    auto got = roundTrip(bridge_->metricsPort(), get("/readyz"), readyPatience);
    return got ? std::optional(std::move(*got)) : std::nullopt;
  }

  // Waits until the backlog is drained, then checks GLPI against the ledger.
  void expectInLine() {
    std::optional<double> left;
    const bool drained = eventually(
        [&] {
          left = backlog();
          return left == 0.0;
        },
        drainLimit, 50ms);
    ASSERT_TRUE(drained) << "backlog still " << left.value_or(-1) << " after " << drainLimit;
    if (takeUpExpected_) {
      ASSERT_NO_FATAL_FAILURE(expectTakenUp(*takeUpExpected_));
      takeUpExpected_.reset();
    }
    const std::vector<problem> found = problems();
    if (found.empty()) return;
    std::string shown;
    for (std::size_t i = 0; i < found.size() && i < 20; ++i) shown += found[i].text + "\n";
    FAIL() << found.size() << " problems, the first:\n"
           << shown << "what tarnwick and GLPI did about " << found.front().monitor << ":\n"
           << whatWasDone(found.front().monitor);
  }

  // What came of it all, for the run's output.
  std::string summary() const {
    return fmt::format(
        "{} rounds, {} signals; events: {} accepted, {} unknown, {} answered 503; {} tickets; "
        "{} GLPI faults scripted",
        rounds_, signals_, book_.count(fate::accepted), book_.count(fate::unknown),
        book_.count(fate::refused), glpi.tickets().size(), faults_);
  }

  const ledger& book() const { return book_; }

 private:
  std::chrono::milliseconds signalMoment() {
    const auto storm = std::chrono::ceil<std::chrono::milliseconds>(lastStorm_);
    const auto within = std::bernoulli_distribution(0.5)(random_) ? storm : signalWithin;
    return std::chrono::milliseconds(
        std::uniform_int_distribution<std::int64_t>(0, within.count())(random_));
  }

  // False when some answer did not come: the signal cut it, and the round is over.
  bool sendWave(const wave& w, std::vector<connection>& on) {
    std::vector<std::string> requests;
    for (std::size_t i = 0; i < w.monitor.size(); ++i) {
      requests.push_back(postWebhook(webhook(names_[w.monitor[i]], w.status[i])));
    }
    const auto began = std::chrono::steady_clock::now();
    const std::vector<answer> answers = exchangeAll(on, requests, answerPatience);
    const bool late = std::chrono::steady_clock::now() - began >= answerPatience;
    EXPECT_FALSE(late) << "tarnwick left webhooks unanswered for " << answerPatience << ": "
                       << tally(answers);
    for (std::size_t i = 0; i < answers.size(); ++i) {
      book_.note(w.monitor[i], w.status[i], answers[i]);
    }
    return std::ranges::all_of(answers, [](const answer& a) { return a.status != 0; });
  }

  void restartAfter(int signal) {
    const auto status = bridge_->wait(exitPatience);
    keepLog();
    if (signal == SIGTERM) {
      ASSERT_EQ(status, 0) << "after SIGTERM";
      const auto messages = messagesOf(bridge_->stop());
      ASSERT_FALSE(messages.empty());
      takeUpExpected_ = workLeftAtStop(messages.back(), state_);
      ASSERT_TRUE(takeUpExpected_) << "last line: " << messages.back();
    } else {
      ASSERT_EQ(status, 128 + signal);
    }
    bridge_.reset();
    glpi.clearRequests();
    ASSERT_NO_FATAL_FAILURE(start());
  }

  void keepLog() {
    ++runs_;
    for (const std::string& m : messagesOf(bridge_->lines())) {
      logs_.push_back(fmt::format("run {}: {}", runs_, m));
    }
  }

  // The log lines of every tarnwick so far that name the monitor or one of its tickets, and
  // GLPI's requests about those tickets since the last start.
  std::string whatWasDone(const std::string& monitor) const {
    if (monitor.empty()) return {};
    std::vector<std::string> marks = {" " + monitor};
    for (const standin::ticket& t : glpi.tickets()) {
      if (t.name != std::string(titlePrefix) + monitor) continue;
      marks.push_back(fmt::format("ticket {}", t.id));
      marks.push_back(fmt::format("/Ticket/{}", t.id));
    }
    const auto marked = [&](const std::string& text) {
      return std::ranges::any_of(marks, [&](const std::string& m) { return mentions(text, m); });
    };
    std::vector<std::string> lines = logs_;
    for (const std::string& m : messagesOf(bridge_->lines())) {
      lines.push_back(fmt::format("run {}: {}", runs_ + 1, m));
    }
    std::string out;
    for (const std::string& line : lines) {
      if (marked(line)) out += line + "\n";
    }
    for (const std::string& route : routesIn(glpi)) {
      if (marked(route)) out += "glpi: " + route + "\n";
    }
    return out;
  }

  // What the stop left in the file is what the next start takes up, no more, no less. The line
  // comes before any work is done, so once the backlog is drained it shows if it ever will.
  void expectTakenUp(std::size_t left) {
    const std::string taking = "taking up work left for ";
    const auto takenUp = [&] {
      const auto messages = messagesOf(bridge_->lines());
      const auto line = std::ranges::find_if(
          messages, [&](const std::string& m) { return m.starts_with(taking); });
      return line == messages.end() ? std::string() : *line;
    };
    if (left == 0) {
      EXPECT_EQ(takenUp(), "");
      return;
    }
    EXPECT_TRUE(eventually([&] { return !takenUp().empty(); }, exitPatience));
    EXPECT_EQ(takenUp(),
              fmt::format("{}{} monitor{} in {}", taking, left, left == 1 ? "" : "s", state_));
  }

  // Everything in GLPI that does not square with the ledger.
  std::vector<problem> problems() const {
    std::map<std::int64_t, std::vector<std::string>> notes;
    for (const auto& f : glpi.followups()) notes[f.ticketId].push_back(f.content);
    std::vector<problem> out;
    std::vector<std::vector<standin::ticket>> ticketsOf(monitors);
    for (const standin::ticket& t : glpi.tickets()) {
      const auto at = indexOf_.find(t.name);
      if (at == indexOf_.end()) {
        out.push_back({.monitor = {}, .text = fmt::format("ticket {} is {}", t.id, t.name)});
      } else {
        ticketsOf[at->second].push_back(t);
      }
    }
    for (std::size_t m = 0; m < monitors; ++m) {
      std::string states;
      std::vector<std::string> found;
      for (const standin::ticket& t : ticketsOf[m]) {
        const auto it = notes.find(t.id);
        const auto& its = it == notes.end() ? std::vector<std::string>{} : it->second;
        states += fmt::format(" {}:{}/{} notes", t.id, t.status, its.size());
        if (auto wrong = ticketProblem(m, t, its)) found.push_back(std::move(*wrong));
      }
      const auto more = monitorProblems(m, ticketsOf[m]);
      found.insert(found.end(), more.begin(), more.end());
      for (const std::string& f : found) {
        out.push_back({.monitor = names_[m],
                       .text = fmt::format("{}: {} (tickets{}; events: {})", names_[m], f, states,
                                           book_.history(m))});
      }
    }
    return out;
  }

  // An open ticket has no recovery note yet; a solved one has exactly its one.
  std::optional<std::string> ticketProblem(std::size_t m, const standin::ticket& t,
                                           const std::vector<std::string>& notes) const {
    if (t.status < 5) {
      if (notes.empty()) return std::nullopt;
      return fmt::format("open ticket {} has a recovery note", t.id);
    }
    if (t.status != 5) return fmt::format("ticket {} has status {}", t.id, t.status);
    if (notes == std::vector<std::string>{recoveryNote(names_[m])}) return std::nullopt;
    return fmt::format("solved ticket {} has {} notes, not its one recovery note", t.id,
                       notes.size());
  }

  std::vector<std::string> monitorProblems(std::size_t m,
                                           const std::vector<standin::ticket>& tickets) const {
    std::vector<std::string> out;
    const auto open = static_cast<std::size_t>(
        std::ranges::count_if(tickets, [](const standin::ticket& t) { return t.status < 5; }));
    if (open > 1) out.push_back(fmt::format("{} open tickets", open));
    if (tickets.size() > book_.outagesAtMost(m)) {
      out.push_back(
          fmt::format("{} tickets for at most {} outages", tickets.size(), book_.outagesAtMost(m)));
    }
    const auto last = book_.settled(m);
    if (last == down && open != 1) {
      out.push_back(fmt::format("last said down, yet {} open tickets", open));
    }
    if (last == up && open != 0) {
      out.push_back(fmt::format("last said up, yet {} open tickets", open));
    }
    return out;
  }

  std::string state_;
  std::mt19937_64 random_;
  std::vector<std::string> names_;
  std::map<std::string, std::size_t> indexOf_;
  ledger book_;
  std::optional<tarnwickProcess> bridge_;      // after the stand-in, so it is stopped first
  std::optional<std::size_t> takeUpExpected_;  // after a stop: the work it left in the file
  std::vector<std::string> logs_;              // what the tarnwicks that have ended said, by run
  std::chrono::steady_clock::duration lastStorm_ = 20ms;  // of the last storm not cut short
  int runs_ = 0;
  int rounds_ = 0;
  int signals_ = 0;
  int faults_ = 0;
};

class withScratch : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto raised = raiseOpenFileLimit(openFilesNeeded);
    ASSERT_TRUE(raised) << raised.error();
  }
  scratchFolder folder;
  std::uint64_t seed = std::random_device{}();
};

class underSignals : public withScratch, public ::testing::WithParamInterface<int> {};

// The signal at a random moment of every round, while GLPI fails now and then; after each
// restart the backlog drains and GLPI is in line with the ledger.
TEST_P(underSignals, glpiEndsInLineWithEveryStoredEvent) {
  SCOPED_TRACE(fmt::format("seed {}", seed));
  crashRig rig(folder.file("state.db"), seed);
  ASSERT_NO_FATAL_FAILURE(rig.start());
  for (int r = 0; r < rounds; ++r) {
    SCOPED_TRACE(fmt::format("round {}", r));
    rig.scriptFaults();
    ASSERT_NO_FATAL_FAILURE(rig.round(GetParam()));
    ASSERT_NO_FATAL_FAILURE(rig.expectInLine());
  }
  EXPECT_GT(rig.book().count(fate::accepted), 0u);
  std::cout << rig.summary() << "\n";
}

INSTANTIATE_TEST_SUITE_P(signals, underSignals, testing::Values(SIGKILL, SIGTERM),
                         [](const testing::TestParamInfo<int>& info) {
                           return info.param == SIGKILL ? std::string("killed")
                                                        : std::string("stopped");
                         });

// Enough for the store and its journal, little enough to fill at once.
constexpr std::size_t storeDiskBytes = 16 << 20;

// The store's disk full in the middle of a storm: what comes while it is full is answered 503
// and never acted on, /readyz says the store cannot be written, and once there is room again
// nothing answered 202 before, during or after is lost, not even across a kill.
TEST_F(withScratch, storeFullMidwayLosesNothingAcceptedAndActsOnNothingRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small filesystem needs root";
  auto mounted = tmpfsMount::mount(folder.path() / "disk", storeDiskBytes);
  if (!mounted) GTEST_SKIP() << mounted.error();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  // Declared after the mount, so tarnwick is gone before the mount is.
  crashRig rig(mounted->file("state.db"), seed);
  ASSERT_NO_FATAL_FAILURE(rig.start());
  ASSERT_NO_FATAL_FAILURE(rig.round(0));
  ASSERT_NO_FATAL_FAILURE(rig.expectInLine());
  // A clean stop folds the journal into the file and removes it: from here on every commit
  // needs room the filler is about to take.
  ASSERT_NO_FATAL_FAILURE(rig.signalAndRestart(SIGTERM));

  std::optional<std::size_t> filled;
  ASSERT_NO_FATAL_FAILURE(rig.round(0, [&] {
    const auto took = mounted->fill();
    ASSERT_TRUE(took) << took.error();
    filled = *took;
  }));
  ASSERT_TRUE(filled);
  // The store's own error, not GLPI's.
  EXPECT_TRUE(eventually(
      [&] {
        const auto ready = rig.readiness();
        return ready && ready->status == 503 && ready->body.starts_with("state ");
      },
      readyLimit, 200ms));
  const std::size_t refusedBefore = rig.book().count(fate::refused);
  const std::size_t acceptedBefore = rig.book().count(fate::accepted);
  ASSERT_NO_FATAL_FAILURE(rig.round(0));
  EXPECT_GT(rig.book().count(fate::refused), refusedBefore);
  EXPECT_EQ(rig.book().count(fate::accepted), acceptedBefore) << "stored on a full disk";

  mounted->unfill();
  EXPECT_TRUE(eventually(
      [&] {
        const auto ready = rig.readiness();
        return ready && ready->status == 200;
      },
      readyLimit, 200ms));
  ASSERT_NO_FATAL_FAILURE(rig.expectInLine());
  ASSERT_NO_FATAL_FAILURE(rig.round(SIGKILL));
  ASSERT_NO_FATAL_FAILURE(rig.expectInLine());
  std::cout << rig.summary() << "; " << *filled << " bytes of filler\n";
}

// GLPI away for longer than the storms: every event is answered 202 all the same, and once
// GLPI is back the backlog drains to what Kuma last said.
// The state file removed in the middle of a storm: what finds it gone is answered 503 and never
// acted on, the file is made anew with every record, and nothing answered 202 before, during
// or after is lost, not even across a kill.
TEST_F(withScratch, stateFileRemovedMidwayLosesNothingAccepted) {
  SCOPED_TRACE(fmt::format("seed {}", seed));
  const std::string state = folder.file("state.db");
  crashRig rig(state, seed);
  ASSERT_NO_FATAL_FAILURE(rig.start());
  ASSERT_NO_FATAL_FAILURE(rig.round(0));
  ASSERT_NO_FATAL_FAILURE(rig.round(0, [&] {
    std::filesystem::remove(state + "-wal");
    std::filesystem::remove(state);
  }));
  ASSERT_NO_FATAL_FAILURE(rig.expectInLine());
  ASSERT_NO_FATAL_FAILURE(rig.round(SIGKILL));
  ASSERT_NO_FATAL_FAILURE(rig.expectInLine());
  std::cout << rig.summary() << "\n";
}

// The state file's disk frozen in the middle of a storm for longer than an answer waits: what
// comes meanwhile is answered 503 "store slow" and may or may not be acted on, and once the
// disk is thawed nothing answered 202 is lost, not even across a kill.
TEST_F(withScratch, stateDiskFrozenMidwayLosesNothingAccepted) {
  auto mounted = freezableMount::mount(folder.path() / "disk", storeDiskBytes);
  if (!mounted) GTEST_SKIP() << mounted.error();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  crashRig rig(mounted->file("state.db"), seed);
  ASSERT_NO_FATAL_FAILURE(rig.start());
  ASSERT_NO_FATAL_FAILURE(rig.round(0));
  std::jthread thawer;
  ASSERT_NO_FATAL_FAILURE(rig.round(0, [&] {
    ASSERT_TRUE(mounted->freeze());
    thawer = std::jthread([&] {
      std::this_thread::sleep_for(7s);
      EXPECT_TRUE(mounted->thaw());
    });
  }));
  thawer = {};
  ASSERT_NO_FATAL_FAILURE(rig.expectInLine());
  ASSERT_NO_FATAL_FAILURE(rig.round(SIGKILL));
  ASSERT_NO_FATAL_FAILURE(rig.expectInLine());
  std::cout << rig.summary() << "\n";
}

// A stop while the state file's disk is frozen: an event meanwhile is answered 503 "store slow",
// the stop ends in time saying what could not be written, with exit status 1 once the kernel
// lets the process go; the events answered 202 before are all worked after a restart.
TEST_F(withScratch, aStopWhileTheStateDiskIsFrozenEndsInTime) {
  auto mounted = freezableMount::mount(folder.path() / "disk", storeDiskBytes);
  if (!mounted) GTEST_SKIP() << mounted.error();
  standin::glpiStandin glpi{standinOptions()};
  auto env = glpiEnvironment(glpi.baseURL());
  env.push_back("BRIDGE_STATE=" + mounted->file("state.db"));
  glpi.setDatabaseDown(true);
  auto bridge = tarnwickProcess::start(env);
  ASSERT_TRUE(bridge) << bridge.error();
  const std::vector<std::string> names = monitorNames(3);
  for (const std::string& name : names) {
    const auto stored = bridge->send(postWebhook(webhook(name, down)), answerPatience);
    ASSERT_TRUE(stored) << stored.error();
    ASSERT_EQ(stored->status, 202);
  }
  ASSERT_TRUE(mounted->freeze());
  const auto slow = bridge->send(postWebhook(webhook("late", down)), answerPatience);
  ASSERT_TRUE(slow) << slow.error();
  EXPECT_EQ(slow->status, 503);
  EXPECT_EQ(slow->body, "store slow\n");

  ASSERT_EQ(::kill(bridge->pid(), SIGTERM), 0);
  const std::string stopped = "tarnwick stopped on SIGTERM, but a write to ";
  EXPECT_TRUE(eventually(
      [&] {
        const auto lines = messagesOf(bridge->lines());
        return std::ranges::any_of(lines, [&](const std::string& l) {
          return l.starts_with(stopped) && l.contains("did not end in time");
        });
      },
      exitPatience, 200ms))
      << testing::PrintToString(messagesOf(bridge->lines()));
  ASSERT_TRUE(mounted->thaw());
  EXPECT_EQ(bridge->wait(exitPatience), 1);
  bridge->stop();

  glpi.setDatabaseDown(false);
  auto again = tarnwickProcess::start(env);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(eventually(
      [&] {
        const auto tickets = glpi.tickets();
        return std::ranges::all_of(names, [&](const std::string& name) {
          return std::ranges::any_of(tickets, [&](const standin::ticket& t) {
            return t.name == std::string(titlePrefix) + name;
          });
        });
      },
      readyLimit, 200ms));
}

TEST_F(withScratch, glpiAwayForLongerThanTheStormsEndsInLine) {
  constexpr int stormsWhileAway = 2;
  // After the storms, so that the work has failed and waits for its retry.
  constexpr auto awayAfterTheStorms = 1500ms;
  const struct {
    std::string_view name;
    bool unreachable;  // else GLPI answers, its database down
  } cases[] = {{"database down", false}, {"unreachable, then tarnwick restarted", true}};
  // A case that fails returns from here, and the next one still runs.
  const auto check = [&](const auto& c) {
    SCOPED_TRACE(fmt::format("{}, seed {}", c.name, seed));
    crashRig rig(folder.file(fmt::format("{}.db", c.unreachable ? "unreachable" : "down")), seed);
    rig.glpi.setDatabaseDown(!c.unreachable);
    ASSERT_NO_FATAL_FAILURE(rig.start(c.unreachable ? std::string(unreachableGlpi) : ""));
    for (int r = 0; r < stormsWhileAway; ++r) ASSERT_NO_FATAL_FAILURE(rig.round(0));
    EXPECT_EQ(rig.book().count(fate::unknown) + rig.book().count(fate::refused), 0u);
    EXPECT_GT(rig.backlog().value_or(0), 0);
    std::this_thread::sleep_for(awayAfterTheStorms);
    EXPECT_TRUE(rig.glpi.tickets().empty());
    rig.glpi.setDatabaseDown(false);
    // Started again, it finds GLPI where it now is.
    if (c.unreachable) {
      ASSERT_NO_FATAL_FAILURE(rig.signalAndRestart(SIGTERM));
    }
    ASSERT_NO_FATAL_FAILURE(rig.expectInLine());
    std::cout << c.name << ": " << rig.summary() << "\n";
  };
  for (const auto& c : cases) check(c);
}

// A down for a monitor whose ticket is known has that ticket checked; an up and a down that come
// while GLPI is slow over the check are a flap like any other: the known ticket is noted and
// solved, and the new outage has a ticket of its own.
TEST_F(withScratch, aFlapWhileTheKnownTicketIsCheckedEndsWithTheNewOutagesTicket) {
  constexpr auto slowCheck = 3s;
  crashRig rig(folder.file("state.db"), seed);
  ASSERT_NO_FATAL_FAILURE(rig.start());
  rig.send(0, down);
  ASSERT_NO_FATAL_FAILURE(rig.expectInLine());
  rig.glpi.script({.delay = slowCheck});
  rig.send(0, down);
  ASSERT_TRUE(eventually(
      [&] { return std::ranges::count(routesIn(rig.glpi), "GET /Ticket/1") > 0; }, answerPatience));
  rig.send(0, up);
  rig.send(0, down);
  ASSERT_NO_FATAL_FAILURE(rig.expectInLine());
}

// A write GLPI is still busy with when tarnwick is killed, and that it finishes only once the
// next tarnwick has looked for it, is not made a second time.
TEST_F(withScratch, aWriteGlpiFinishesAfterTheRestartIsNotMadeTwice) {
  constexpr auto glpiBusy = 2s;
  const struct {
    std::string_view name;
    std::size_t before;  // a monitor whose down comes first
    std::int64_t status;
    std::string_view write;  // the request GLPI takes its time over
    std::ptrdiff_t writes;   // how many such requests GLPI has seen once it has come
  } cases[] = {
      {"the recovery note", 0, up, "POST /Ticket/1/ITILFollowup", 1},
      {"the ticket", 1, down, "POST /Ticket", 2},
  };
  // A case that fails returns from here, and the next one still runs.
  const auto check = [&](const auto& c) {
    SCOPED_TRACE(c.name);
    crashRig rig(folder.file(c.status == up ? "note.db" : "ticket.db"), seed);
    ASSERT_NO_FATAL_FAILURE(rig.start());
    rig.send(c.before, down);
    ASSERT_NO_FATAL_FAILURE(rig.expectInLine());
    // The check or the search before the write is answered as usual; the write takes its time.
    rig.glpi.script({.delay = 0ms});
    rig.glpi.script({.delay = glpiBusy});
    rig.send(0, c.status);
    ASSERT_TRUE(
        eventually([&] { return std::ranges::count(routesIn(rig.glpi), c.write) == c.writes; },
                   answerPatience));
    ASSERT_NO_FATAL_FAILURE(rig.signalAndRestart(SIGKILL));
    ASSERT_NO_FATAL_FAILURE(rig.expectInLine());
    // Long enough for GLPI to be done with the write the kill left behind.
    const auto done = rig.glpi.tickets().size() + rig.glpi.followups().size();
    eventually([&] { return rig.glpi.tickets().size() + rig.glpi.followups().size() > done; },
               glpiBusy + 5s);
    ASSERT_NO_FATAL_FAILURE(rig.expectInLine());
  };
  for (const auto& c : cases) check(c);
}

}  // namespace
