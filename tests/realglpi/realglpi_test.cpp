// tarnwick against a real GLPI: histories of events (downs and ups from Kuma, restarts of
// tarnwick, a person solving or closing a ticket, GLPI's PHP or database going away and coming
// back, look-alike tickets made first), each judged by what GLPI then holds (read through its own
// API with a session of the suite's own), the webhook answers and tarnwick's log.
//
// A row may give tarnwick a state file (BRIDGE_STATE, in a scratch folder of the row's own) that
// outlives its stops and starts: every down and up is then answered 202 once stored, and GLPI
// learns of it afterwards, so the checks wait for the worker, retries included.
//
// Every row checks the same rule: once a monitor's events have been handled and GLPI answers,
// GLPI holds exactly one not-solved ticket "[kuma] NAME" when the monitor's last event was a
// down, and none of tarnwick's tickets for it is left open when it was an up; a ticket a person
// solved or closed is never reopened, nor given a recovery note; every GLPI failure is logged.
// A ticket a person gave another title stays the monitor's.
//
// Needs GLPI_URL, GLPI_APP_TOKEN, GLPI_USER_TOKEN (an API user that may create, update and see
// every ticket), TARNWICK_BIN (default: this build's tarnwick) and, for the rows that take GLPI
// away, REALGLPI_CTL: a command that takes "stop php", "start php", "stop db" or "start db".
// `make test-glpi` brings GLPI up and sets them all. Each row's monitors carry a tag unique to
// the row and the run, so the rows share one GLPI without seeing each other's tickets.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <expected>
#include <fstream>
#include <iostream>
#include <latch>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "tests/realglpi/command.hpp"
#include "tests/realglpi/glpiview.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/glpiaccess.hpp"
#include "tests/support/kuma.hpp"
#include "tests/support/logline.hpp"
#include "tests/support/rawhttp.hpp"
#include "tests/support/requests.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/tarnwickprocess.hpp"

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;
using tarnwick::realglpi::environmentValue;
using tarnwick::realglpi::glpiSettings;
using tarnwick::realglpi::glpiTicket;
using tarnwick::realglpi::glpiView;
using tarnwick::realglpi::runCommand;
using tarnwick::realglpi::statusClosed;
using tarnwick::realglpi::statusNew;
using tarnwick::realglpi::statusSolved;
using tarnwick::realglpi::tarnwickBinary;
using tarnwick::testsupport::connection;
using tarnwick::testsupport::eventually;
using tarnwick::testsupport::fixture;
using tarnwick::testsupport::glpiEnvironment;
using tarnwick::testsupport::messagesOf;
using tarnwick::testsupport::postWebhook;
using tarnwick::testsupport::scratchFolder;
using tarnwick::testsupport::tarnwickProcess;

// The longest wait for a background recovery, a log line or GLPI's state to show.
constexpr auto settleLimit = 5s;
// How often a wait looks again: reading GLPI's state takes a few calls to a real GLPI.
constexpr auto settlePoll = 100ms;
// The same with a state file: the worker may be waiting out a retry GLPI's absence made, the
// record's own (a second or two) or one it took up from the file (twice the last one).
constexpr auto keptWorkLimit = 30s;
// The longest wait for a webhook answer: each GLPI call may take tarnwick 20 s.
constexpr auto answerLimit = 60s;
// The longest wait for tarnwick to end on SIGTERM: it bounds its own stop to 9 s.
constexpr auto stopLimit = 20s;
// A webhook's answer with a state file: stored, the GLPI work to follow.
constexpr int storedAnswer = 202;
// A stored title that is a prefix of the monitor's title, at least this long, is a cut of it.
constexpr std::size_t shortestCut = 40;
constexpr int lookalikeCount = 25;
constexpr std::string_view recoveryMark = "RECOVERY: monitor ";
constexpr std::string_view takeUpStart = "taking up work left for ";

// "1 monitor", "3 monitors", as tarnwick counts them in its lines.
std::string monitorCount(int n) {
  return fmt::format("{} monitor{}", n, n == 1 ? "" : "s");
}

// ---- the table ----

enum class act {
  down,
  up,
  upThenDown,     // an up, and a down as soon as it is answered
  restart,        // tarnwick killed and started again: it forgets what it held outside a state file
  stopTarnwick,   // tarnwick stopped by SIGTERM: it ends with status 0 and says what work it keeps
  startTarnwick,  // ... and started again, on the row's state file if it has one
  personSolves,   // the monitor's one open ticket set to solved (5) in GLPI
  personCloses,   // ... to closed (6)
  personRenames,  // ... given another title, without "[kuma] NAME" in it
  stopPhp,
  startPhp,
  stopDb,
  startDb,
  makeLookalikes,  // open tickets "!NN [kuma] NAME", which GLPI lists before "[kuma] NAME"
  verify,          // the rule above holds at this point of the history
};

// Log lines an event must add, matched by their start (and the monitor's name where they
// carry it).
enum class said {
  incident,
  createFailed,
  recoveryFailed,
  skippedSolved,
  skippedClosed,
  noOpenTicket,
  retryingDown
};

constexpr int everyMonitor = -1;

struct step {
  act what;
  int monitor = 0;  // index into the row's monitors; everyMonitor: each of them, all at once
  int answer = 200;
  std::vector<said> log = {};
  bool mayLogIncident = false;  // a down that may log its incident line or not
  // stopTarnwick: the monitors whose work the state file keeps; startTarnwick: that it takes up.
  int workLeft = 0;
};

step down(int monitor = 0) {
  return {act::down, monitor, 200, {said::incident}};
}
// A down for a monitor tarnwick holds an open ticket for: nothing to log.
step downAgain(int monitor = 0) {
  return {act::down, monitor, 200, {}};
}
// A down after an up that GLPI failed: tarnwick may still hold the ticket, or look it up again.
step downAfterOutage(int monitor = 0) {
  return {act::down, monitor, 200, {}, true};
}
step downWhileAway(int monitor = 0) {
  return {act::down, monitor, 502, {said::createFailed}};
}
step up(int monitor = 0) {
  return {act::up, monitor, 200, {}};
}
step upWhileAway(int monitor = 0) {
  return {act::up, monitor, 200, {said::recoveryFailed}};
}
// An up for a monitor that never had a ticket: tarnwick says it found none.
step upWithoutTicket(int monitor = 0) {
  return {act::up, monitor, 200, {said::noOpenTicket}};
}
step upOn(said skipped, int monitor = 0) {
  return {act::up, monitor, 200, {skipped}};
}
step upThenDown(int monitor) {
  return {act::upThenDown, monitor, 200, {said::incident}};
}
step just(act what, int monitor = 0) {
  return {what, monitor, 0, {}};
}
// With a state file and GLPI away: the down is stored, tried, failed and to be tried again.
step downKept(int monitor = 0) {
  return {act::down, monitor, storedAnswer, {said::createFailed, said::retryingDown}};
}
step stopKeeping(int monitors) {
  return {act::stopTarnwick, everyMonitor, 0, {}, false, monitors};
}
// A start that takes up the downs of `monitors` left in the state file: each gets its ticket.
step startTakingUpDowns(int monitors) {
  return {act::startTarnwick, everyMonitor, 0, {said::incident}, false, monitors};
}

struct row {
  std::string name;  // the test's name
  std::vector<std::string> monitors;
  std::vector<step> steps;
  bool oneTicketEver = false;  // a single ticket is ever created for each monitor
  bool stateFile = false;      // tarnwick keeps its records in a file, across its restarts
};

void PrintTo(const row& r, std::ostream* out) {
  *out << r.name;
}

std::vector<step> restartBetweenDowns() {
  return {down(), just(act::restart), down(), up()};
}

// A GLPI part (PHP or the database) goes away while monitor 0 has its ticket and monitor 1 has
// none, and comes back.
std::vector<step> awayAndBack(act stop, act start) {
  return {down(0),        just(stop),  downWhileAway(1),
          upWhileAway(0), just(start), downAfterOutage(0),
          up(0),          down(1),     up(1)};
}

// tarnwick stopped while GLPI's database is away and its downs wait in the state file; started
// once the database is back, it takes them up, each monitor's ticket made once, and solves them.
std::vector<step> downsKeptThroughAStop(int monitors) {
  return {just(act::stopDb),  downKept(everyMonitor),       stopKeeping(monitors),
          just(act::startDb), startTakingUpDowns(monitors), just(act::verify),
          up(everyMonitor)};
}

std::vector<row> histories() {
  const std::string longName(260, 'x');
  const std::string ampersands = std::string(60, '&') + "z";
  return {
      {"a1_angleBrackets", {"db<primary>"}, restartBetweenDowns(), true},
      {"a2_trailingDollar", {"cost$"}, restartBetweenDowns(), true},
      {"a3_ampersand", {"a&b"}, restartBetweenDowns(), true},
      {"a4_titleOver255", {longName}, restartBetweenDowns(), true},
      {"a5_over255OnlyEncoded", {ampersands}, restartBetweenDowns(), true},
      {"b1_lookalikesFillTheFirstPage",
       {"paged"},
       {just(act::makeLookalikes), down(), just(act::restart), down(), up()},
       true},
      {"c1_databaseAway", {"remembered", "fresh"}, awayAndBack(act::stopDb, act::startDb), true},
      {"c2_phpAway", {"remembered", "fresh"}, awayAndBack(act::stopPhp, act::startPhp), true},
      {"d1_personSolvedRememberedTicket",
       {"solved"},
       {down(), just(act::personSolves), down(), just(act::verify), up()}},
      {"d2_personClosedRememberedTicket",
       {"closed"},
       {down(), just(act::personCloses), down(), just(act::verify), up()}},
      {"e1_flapping",
       {"flap0", "flap1", "flap2", "flap3", "flap4", "flap5", "flap6", "flap7", "flap8", "flap9"},
       {down(everyMonitor), upThenDown(everyMonitor)}},
      {"e2_flappingOneByOne",
       {"flapA", "flapB", "flapC", "flapD", "flapE"},
       {down(everyMonitor), upThenDown(0), upThenDown(1), upThenDown(2), upThenDown(3),
        upThenDown(4)}},
      {"f1_closedStaysClosed",
       {"closes"},
       {down(), just(act::personCloses), upOn(said::skippedClosed)}},
      {"f2_solvedGetsNoSecondNote",
       {"solves"},
       {down(), just(act::personSolves), upOn(said::skippedSolved)}},
      {"g1_downThenUp", {"plain"}, {down(), up()}},
      {"g2_downTwice", {"twice"}, {down(), downAgain()}},
      {"g3_upWithoutTicket", {"quiet"}, {upWithoutTicket()}},
      {"h1_downsKeptThroughAStop",
       {"kept0", "kept1", "kept2"},
       downsKeptThroughAStop(3),
       true,
       true},
      {"h2_renamedTicketRemembered",
       {"renamed"},
       {down(), just(act::personRenames), just(act::stopTarnwick), just(act::startTarnwick), up()},
       true,
       true},
  };
}

// ---- reading GLPI's state ----

std::string withoutCutEntity(const std::string& title) {
  static const std::regex cutEntity("&#?[0-9]{0,2}$");
  return std::regex_replace(title, cutEntity, "");
}

// Whether GLPI's ticket carries the monitor's title: exactly, or cut to what GLPI can store.
bool carries(const glpiTicket& t, std::string_view title) {
  if (t.title == title) return true;
  const std::string stored = withoutCutEntity(t.title);
  return stored.size() >= std::min(title.size(), shortestCut) && title.starts_with(stored);
}

std::string shown(std::string_view title) {
  constexpr std::size_t shownLength = 70;
  if (title.size() <= shownLength) return fmt::format("\"{}\"", title);
  return fmt::format("\"{}...\" ({} characters)", title.substr(0, shownLength), title.size());
}

struct glpiState {
  std::vector<glpiTicket> tickets;
  std::map<std::int64_t, std::vector<std::string>> followups;  // read only when asked for

  std::size_t recoveryNotes(std::int64_t ticket) const {
    const auto found = followups.find(ticket);
    if (found == followups.end()) return 0;
    return static_cast<std::size_t>(std::ranges::count_if(found->second, [](const std::string& f) {
      return f.find(recoveryMark) != std::string::npos;
    }));
  }

  std::string describe(const std::vector<glpiTicket>& which) const {
    if (which.empty()) return "no ticket";
    std::string out;
    for (const glpiTicket& t : which) {
      out += fmt::format("#{} status {} {}", t.id, t.status, shown(t.title));
      if (!t.closeDate.empty()) out += fmt::format(" closed {}", t.closeDate);
      if (followups.contains(t.id))
        out += fmt::format(", {} follow-ups", followups.at(t.id).size());
      out += "; ";
    }
    return out;
  }
};

// ---- talking to tarnwick ----

// Kuma's payload of the fixture with the monitor renamed.
// A fixture's event for `monitor`, stamped with Kuma's time `time`: Kuma's times only grow, and
// tarnwick passes over an event older than the latest it holds for the monitor.
std::string payload(const json::value& fixtureBody, const std::string& monitor,
                    const std::string& time) {
  json::value body = fixtureBody;
  body.at("heartbeat").as_object()["time"] = time;
  json::object& m = body.at("monitor").as_object();
  const std::string fixtureName(m.at("name").as_string());
  m["name"] = monitor;
  std::string msg(body.at("msg").as_string());
  if (const auto at = msg.find(fixtureName); at != std::string::npos) {
    msg.replace(at, fixtureName.size(), monitor);
  }
  body.as_object()["msg"] = msg;
  return json::serialize(body);
}

struct exchange {
  std::vector<int> statuses;  // one per body answered
  std::string error;          // why the rest got none
};

// Each sequence of bodies on connections of its own, a body sent once the one before it is
// answered; all sequences start at the same moment.
std::vector<exchange> sendAtOnce(std::uint16_t port,
                                 const std::vector<std::vector<std::string>>& sequences) {
  std::vector<exchange> out(sequences.size());
  std::latch ready(static_cast<std::ptrdiff_t>(sequences.size()));
  std::vector<std::jthread> clients;
  for (std::size_t i = 0; i < sequences.size(); ++i) {
    clients.emplace_back([&, i] {
      ready.arrive_and_wait();
      for (const std::string& body : sequences[i]) {
        auto conn = connection::open(port);
        if (!conn) {
          out[i].error = conn.error();
          return;
        }
        if (auto sent = conn->send(postWebhook(body)); !sent) {
          out[i].error = "send: " + sent.error();
          return;
        }
        auto got = conn->readReply(tarnwick::testsupport::bodyRule::byHeaders, answerLimit);
        if (!got) {
          out[i].error = got.error();
          return;
        }
        out[i].statuses.push_back(got->status);
      }
    });
  }
  clients.clear();  // joins them
  return out;
}

bool matches(said kind, const std::string& monitor, const std::string& message) {
  const auto startsEnds = [&](std::string_view start, const std::string& end) {
    return message.starts_with(start) && message.ends_with(end);
  };
  switch (kind) {
    case said::incident:
      return startsEnds("incident ticket ", " for " + monitor);
    case said::createFailed:
      return message.starts_with("ticket create failed: ");
    case said::recoveryFailed:
      return message.starts_with("followup failed (continuing to solve): ") ||
             message.starts_with("solve failed: ");
    case said::skippedSolved:
      return startsEnds("recovery skipped: ticket ", " for " + monitor + " is already solved");
    case said::skippedClosed:
      return startsEnds("recovery skipped: ticket ", " for " + monitor + " is already closed");
    case said::noOpenTicket:
      return message == "recovery found no open ticket for " + monitor;
    case said::retryingDown:
      return startsEnds("retrying down for " + monitor + " in ", "s");
  }
  return false;
}

const char* const failurePrefixes[] = {"ticket create failed: ",
                                       "followup failed (continuing to solve): ",
                                       "followup failed: ",
                                       "solve failed: ",
                                       "recovery search failed: ",
                                       "ticket check failed: ",
                                       "retrying ",
                                       "gave up retrying "};

bool isFailure(const std::string& message) {
  return std::ranges::any_of(failurePrefixes,
                             [&](const char* p) { return message.starts_with(p); });
}

std::string runTag() {
  std::random_device random;
  return fmt::format("r{:06x}", random() & 0xffffff);
}

// ---- one history ----

struct monitorState {
  std::string name;
  std::string title;
  std::optional<act> last;               // down or up
  int incidentLines = 0;                 // incident lines its steps were to log
  int incidentLinesAllowed = 0;          // ... and may have logged
  std::set<std::int64_t> retitled = {};  // its tickets a person gave another title
};

// A ticket a person solved or closed, as it was right after.
struct personAct {
  std::int64_t ticket = 0;
  std::int64_t status = 0;
  std::string closeDate;
  std::size_t recoveryNotes = 0;
};

class history : public testing::TestWithParam<row> {
 protected:
  void SetUp() override {
    auto settings = glpiSettings::fromEnvironment();
    if (!settings) {
      GTEST_SKIP() << "GLPI_URL, GLPI_APP_TOKEN and GLPI_USER_TOKEN name no GLPI; "
                      "`make test-glpi` brings one up and runs this suite against it";
    }
    const bool takesGlpiAway = std::ranges::any_of(GetParam().steps, [](const step& s) {
      return s.what == act::stopPhp || s.what == act::stopDb;
    });
    ctl_ = environmentValue("REALGLPI_CTL");
    if (takesGlpiAway && ctl_.empty()) {
      GTEST_SKIP() << "REALGLPI_CTL is not set: no way to take GLPI's PHP or database away";
    }
    binary_ = tarnwickBinary();
    settings_ = *settings;
    auto view = glpiView::open(settings_);
    ASSERT_TRUE(view) << "the suite's own GLPI session: " << view.error();
    glpi_ = std::move(*view);

    tag_ = fmt::format("{}-{}-", runTag(), GetParam().name.substr(0, 2));
    for (const std::string& base : GetParam().monitors) {
      monitors_.push_back({.name = tag_ + base,
                           .title = "[kuma] " + tag_ + base,
                           .last = {},
                           .incidentLines = 0,
                           .incidentLinesAllowed = 0});
    }
    if (GetParam().stateFile) {
      scratch_.emplace();
      statePath_ = scratch_->file("state.db");
    }
    downBody_ = json::parse(fixture("down.json"));
    upBody_ = json::parse(fixture("up.json"));
    ASSERT_TRUE(startBridge());
    journal("GLPI before: " + snapshot());
  }

  void TearDown() override {
    bridge_.reset();
    // A row that stopped part of GLPI and failed before starting it again must not take the
    // rows after it down too.
    for (const std::string& part : away_) {
      if (auto started = runCommand(fmt::format("{} start {}", ctl_, part)); !started) {
        ADD_FAILURE() << started.error();
      }
    }
    if ((HasFailure() || !environmentValue("REALGLPI_SHOW").empty()) && !journal_.empty()) {
      std::cout << "history of " << GetParam().name << ":\n";
      for (const std::string& line : journal_) std::cout << "  " << line << "\n";
    }
  }

  // Plays the history and checks the rule at its end.
  void play() {
    const std::vector<step>& steps = GetParam().steps;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(fmt::format("step {}", i + 1));
      const std::size_t logged = messages().size();
      if (!perform(steps[i], i + 1)) return;
      countIncidentLines(steps[i]);
      awaitLog(steps[i], logged);
      journalLog(logged);
      if (away_.empty() && steps[i].what != act::verify) journal("  GLPI: " + snapshot());
    }
    holds("at the end");
    checkLog();
  }

 private:
  bool startBridge() {
    auto environment = glpiEnvironment(settings_.url, settings_.appToken, settings_.userToken);
    if (!statePath_.empty()) environment.push_back("BRIDGE_STATE=" + statePath_);
    auto started = tarnwickProcess::start(environment, {.binary = binary_, .startLimit = 10s});
    EXPECT_TRUE(started) << "tarnwick did not start: " << started.error();
    if (!started) return false;
    bridge_.emplace(std::move(*started));
    return true;
  }

  std::vector<std::string> messages() {
    std::vector<std::string> all = earlierMessages_;
    if (bridge_) {
      const auto current = messagesOf(bridge_->lines());
      all.insert(all.end(), current.begin(), current.end());
    }
    return all;
  }

  void journal(std::string line) { journal_.push_back(std::move(line)); }

  void journalLog(std::size_t from) {
    const auto all = messages();
    for (std::size_t i = from; i < all.size(); ++i) journal("  log: " + all[i]);
  }

  std::vector<int> monitorsOf(const step& s) const {
    if (s.monitor != everyMonitor) return {s.monitor};
    std::vector<int> all;
    for (int i = 0; i < static_cast<int>(monitors_.size()); ++i) all.push_back(i);
    return all;
  }

  // How long GLPI's state and the log may take to show what a step did.
  std::chrono::milliseconds settleTime() const {
    return GetParam().stateFile ? keptWorkLimit : settleLimit;
  }

  bool perform(const step& s, std::size_t number) {
    const bool needsTarnwick = s.what == act::down || s.what == act::up ||
                               s.what == act::upThenDown || s.what == act::restart ||
                               s.what == act::stopTarnwick;
    if (needsTarnwick && !bridge_) {
      ADD_FAILURE() << "the row wants tarnwick running, and it is stopped";
      return false;
    }
    if (s.what == act::startTarnwick && bridge_) {
      ADD_FAILURE() << "the row starts tarnwick, and it is running";
      return false;
    }
    switch (s.what) {
      case act::down:
      case act::up:
      case act::upThenDown:
        return sendEvents(s, number);
      case act::restart:
        journal(fmt::format("{}. restart tarnwick", number));
        bridge_->stop();
        earlierMessages_ = messages();
        bridge_.reset();
        return startBridge();
      case act::stopTarnwick:
        return stopBridge(s, number);
      case act::startTarnwick:
        return restartBridge(s, number);
      case act::personSolves:
      case act::personCloses:
        return personActs(s, number);
      case act::personRenames:
        return personRenames(s, number);
      case act::stopPhp:
      case act::startPhp:
      case act::stopDb:
      case act::startDb:
        return control(s.what, number);
      case act::makeLookalikes:
        return makeLookalikes(number);
      case act::verify:
        journal(fmt::format("{}. check", number));
        holds(fmt::format("at step {}", number));
        return true;
    }
    return false;
  }

  bool sendEvents(const step& s, std::size_t number) {
    const std::vector<int> targets = monitorsOf(s);
    std::vector<std::vector<std::string>> sequences;
    for (const int m : targets) {
      const std::string& name = monitors_[m].name;
      switch (s.what) {
        case act::down:
          sequences.push_back({payload(downBody_, name, nextKumaTime())});
          break;
        case act::up:
          sequences.push_back({payload(upBody_, name, nextKumaTime())});
          break;
        default:  // upThenDown
          sequences.push_back(
              {payload(upBody_, name, nextKumaTime()), payload(downBody_, name, nextKumaTime())});
      }
      monitors_[m].last = s.what == act::up ? act::up : act::down;
    }
    // With a state file every event is answered once it is stored, whatever GLPI does.
    const int answer = GetParam().stateFile ? storedAnswer : s.answer;
    const std::vector<exchange> answers = sendAtOnce(bridge_->port(), sequences);
    std::vector<std::string> shownAnswers;
    for (std::size_t i = 0; i < answers.size(); ++i) {
      shownAnswers.push_back(fmt::format("{}", fmt::join(answers[i].statuses, "/")));
      EXPECT_EQ(answers[i].statuses, std::vector<int>(sequences[i].size(), answer))
          << eventName(s.what) << " for " << shown(monitors_[targets[i]].name) << " "
          << answers[i].error;
    }
    const auto target = s.monitor == everyMonitor ? std::string("every monitor at once")
                                                  : shown(monitors_[s.monitor].name);
    journal(fmt::format("{}. {} {} -> {}", number, eventName(s.what), target,
                        fmt::join(shownAnswers, " ")));
    return true;
  }

  void countIncidentLines(const step& s) {
    const bool logs = std::ranges::find(s.log, said::incident) != s.log.end();
    for (const int m : monitorsOf(s)) {
      if (logs) ++monitors_[m].incidentLines;
      if (logs || s.mayLogIncident) ++monitors_[m].incidentLinesAllowed;
    }
  }

  // SIGTERM: tarnwick ends by itself with status 0, its last line saying what work it keeps.
  bool stopBridge(const step& s, std::size_t number) {
    journal(fmt::format("{}. stop tarnwick (SIGTERM)", number));
    if (::kill(bridge_->pid(), SIGTERM) != 0) {
      ADD_FAILURE() << "SIGTERM to tarnwick: " << std::strerror(errno);
      return false;
    }
    const std::optional<int> status = bridge_->wait(stopLimit);
    const std::vector<std::string> lines = messagesOf(bridge_->stop());
    earlierMessages_ = messages();
    bridge_.reset();
    EXPECT_EQ(status, std::optional<int>(0)) << "tarnwick's exit status on SIGTERM";
    std::string want = "tarnwick stopped on SIGTERM";
    if (s.workLeft > 0) {
      want += fmt::format(", work left for {} kept in {}", monitorCount(s.workLeft), statePath_);
    }
    EXPECT_EQ(lines.empty() ? std::string("(no line)") : lines.back(), want);
    return status == 0;
  }

  // Started again on the same state file; a start that takes work up says so first.
  bool restartBridge(const step& s, std::size_t number) {
    journal(fmt::format("{}. start tarnwick", number));
    if (!startBridge()) return false;
    if (s.workLeft == 0) return true;
    const std::string want =
        fmt::format("{}{} in {}", takeUpStart, monitorCount(s.workLeft), statePath_);
    const bool said = eventually(
        [&] {
          const auto lines = messagesOf(bridge_->lines());
          return !lines.empty() && lines.front() == want;
        },
        settleLimit, settlePoll);
    EXPECT_TRUE(said) << "want the first line \"" << want
                      << "\", logged: " << testing::PrintToString(messagesOf(bridge_->lines()));
    return true;
  }

  static std::string_view eventName(act what) {
    return what == act::down ? "down" : what == act::up ? "up" : "up, at once down again,";
  }

  bool personActs(const step& s, std::size_t number) {
    const monitorState& m = monitors_[s.monitor];
    const std::int64_t status = s.what == act::personSolves ? statusSolved : statusClosed;
    const std::optional<std::int64_t> found = theOpenTicket(m);
    if (!found) return false;
    const std::int64_t ticket = *found;
    if (auto set = glpi_->setStatus(ticket, status); !set) {
      ADD_FAILURE() << "a person's update failed: " << set.error();
      return false;
    }
    const auto after = read(true);
    if (!after) {
      ADD_FAILURE() << after.error();
      return false;
    }
    const auto it = std::ranges::find(after->tickets, ticket, &glpiTicket::id);
    if (it == after->tickets.end()) {
      ADD_FAILURE() << "ticket #" << ticket << " is gone after a person's update";
      return false;
    }
    personActs_.push_back({.ticket = ticket,
                           .status = it->status,
                           .closeDate = it->closeDate,
                           .recoveryNotes = after->recoveryNotes(ticket)});
    journal(fmt::format("{}. a person sets ticket #{} to status {}", number, ticket, status));
    EXPECT_EQ(it->status, status) << "GLPI did not take the person's status";
    return it->status == status;
  }

  // The monitor's one open ticket, once GLPI holds it, for a person to act on.
  std::optional<std::int64_t> theOpenTicket(const monitorState& m) {
    std::expected<glpiState, std::string> state = std::unexpected("not read");
    const auto one = [&] {
      state = read(false);
      return state && notSolved(*state, m).size() == 1;
    };
    if (eventually(one, settleTime(), settlePoll)) return notSolved(*state, m).front().id;
    if (!state) {
      ADD_FAILURE() << state.error();
    } else {
      ADD_FAILURE() << "a person wants to act on the one open ticket of " << shown(m.name)
                    << ", GLPI holds: " << state->describe(own(*state, m));
    }
    return std::nullopt;
  }

  // A person puts what the desk knows into the title: "[kuma] NAME" is gone from it, the name
  // (and so the row's tag) stays.
  bool personRenames(const step& s, std::size_t number) {
    monitorState& m = monitors_[s.monitor];
    const std::optional<std::int64_t> ticket = theOpenTicket(m);
    if (!ticket) return false;
    const std::string title = fmt::format("Storage full on {} (ops looking)", m.name);
    if (auto set = glpi_->setTitle(*ticket, title); !set) {
      ADD_FAILURE() << "a person's new title failed: " << set.error();
      return false;
    }
    m.retitled.insert(*ticket);
    journal(fmt::format("{}. a person retitles ticket #{} {}", number, *ticket, shown(title)));
    const auto after = read(false);
    if (!after) {
      ADD_FAILURE() << after.error();
      return false;
    }
    const auto it = std::ranges::find(after->tickets, *ticket, &glpiTicket::id);
    const bool taken = it != after->tickets.end() && it->title == title;
    EXPECT_TRUE(taken) << "GLPI did not take the person's title: "
                       << (it == after->tickets.end() ? std::string("the ticket is gone")
                                                      : after->describe({*it}));
    return taken;
  }

  bool control(act what, std::size_t number) {
    const bool stop = what == act::stopPhp || what == act::stopDb;
    const std::string part = what == act::stopPhp || what == act::startPhp ? "php" : "db";
    const std::string command = fmt::format("{} {} {}", ctl_, stop ? "stop" : "start", part);
    journal(fmt::format("{}. {} GLPI's {}", number, stop ? "stop" : "start",
                        part == "php" ? "PHP" : "database"));
    auto done = runCommand(command);
    if (!done) {
      ADD_FAILURE() << done.error();
      return false;
    }
    if (stop) {
      away_.insert(part);
    } else {
      away_.erase(part);
    }
    return true;
  }

  bool makeLookalikes(std::size_t number) {
    const monitorState& m = monitors_.front();
    for (int i = 0; i < lookalikeCount; ++i) {
      auto made = glpi_->createTicket(fmt::format("!{:02} {}", i, m.title), "made by a person");
      if (!made) {
        ADD_FAILURE() << "a look-alike ticket: " << made.error();
        return false;
      }
      lookalikes_.push_back(*made);
    }
    journal(
        fmt::format("{}. a person opens {} tickets \"!NN {}\"", number, lookalikeCount, m.title));
    return true;
  }

  // Waits for the lines the step must log, then says which never came.
  void awaitLog(const step& s, std::size_t from) {
    std::vector<std::pair<said, std::string>> wanted;
    for (const int m : monitorsOf(s)) {
      for (const said kind : s.log) wanted.emplace_back(kind, monitors_[m].name);
    }
    if (wanted.empty()) return;
    std::vector<std::pair<said, std::string>> missing;
    const auto allLogged = [&] {
      auto lines = messages();
      lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(from));
      missing.clear();
      for (const auto& [kind, monitor] : wanted) {
        const auto hit = std::ranges::find_if(
            lines, [&](const std::string& line) { return matches(kind, monitor, line); });
        if (hit == lines.end()) {
          missing.emplace_back(kind, monitor);
        } else {
          lines.erase(hit);  // one line answers one want
        }
      }
      return missing.empty();
    };
    eventually(allLogged, settleTime(), settlePoll);
    if (missing.empty()) return;
    auto since = messages();
    since.erase(since.begin(), since.begin() + static_cast<std::ptrdiff_t>(from));
    for (const auto& [kind, monitor] : missing) {
      ADD_FAILURE() << "no log line " << wantText(kind, monitor)
                    << "; logged since the step: " << testing::PrintToString(since);
    }
  }

  static std::string wantText(said kind, const std::string& monitor) {
    switch (kind) {
      case said::incident:
        return "\"incident ticket N for " + std::string(shown(monitor)).substr(1);
      case said::createFailed:
        return "\"ticket create failed: ...\"";
      case said::recoveryFailed:
        return "\"followup failed (continuing to solve): ...\" or \"solve failed: ...\"";
      case said::skippedSolved:
        return "\"recovery skipped: ticket N for " + monitor + " is already solved\"";
      case said::skippedClosed:
        return "\"recovery skipped: ticket N for " + monitor + " is already closed\"";
      case said::noOpenTicket:
        return "\"recovery found no open ticket for " + monitor + "\"";
      case said::retryingDown:
        return "\"retrying down for " + monitor + " in Ns\"";
    }
    return "";
  }

  std::expected<glpiState, std::string> read(bool withFollowups) {
    auto tickets = glpi_->ticketsContaining(tag_);
    if (!tickets) return std::unexpected("reading GLPI: " + tickets.error());
    glpiState state{.tickets = std::move(*tickets), .followups = {}};
    std::ranges::sort(state.tickets, {}, &glpiTicket::id);
    if (!withFollowups) return state;
    for (const glpiTicket& t : state.tickets) {
      auto followups = glpi_->followupsOf(t.id);
      if (!followups) return std::unexpected("reading GLPI: " + followups.error());
      state.followups[t.id] = std::move(*followups);
    }
    return state;
  }

  // The monitors' tickets one by one, the look-alikes by status.
  std::string overview(const glpiState& state) const {
    std::vector<glpiTicket> others;
    std::map<std::int64_t, int> lookalikeStatuses;
    std::size_t lookalikeFollowups = 0;
    for (const glpiTicket& t : state.tickets) {
      if (std::ranges::find(lookalikes_, t.id) == lookalikes_.end()) {
        others.push_back(t);
        continue;
      }
      ++lookalikeStatuses[t.status];
      if (state.followups.contains(t.id)) lookalikeFollowups += state.followups.at(t.id).size();
    }
    if (lookalikeStatuses.empty()) return state.describe(others);
    std::string out = others.empty() ? std::string() : state.describe(others);
    out += fmt::format("{} look-alikes:", lookalikes_.size());
    for (const auto& [status, count] : lookalikeStatuses) {
      out += fmt::format(" status {} x{}", status, count);
    }
    return out + fmt::format(", {} follow-ups", lookalikeFollowups);
  }

  std::string snapshot() {
    const auto state = read(false);
    return state ? overview(*state) : state.error();
  }

  static std::vector<glpiTicket> own(const glpiState& state, const monitorState& m) {
    std::vector<glpiTicket> out;
    for (const glpiTicket& t : state.tickets) {
      if (carries(t, m.title) || m.retitled.contains(t.id)) out.push_back(t);
    }
    return out;
  }

  static std::vector<glpiTicket> notSolved(const glpiState& state, const monitorState& m) {
    std::vector<glpiTicket> out;
    for (const glpiTicket& t : own(state, m)) {
      if (t.status < statusSolved) out.push_back(t);
    }
    return out;
  }

  // Everything wrong with what GLPI holds now.
  std::vector<std::string> problems(const glpiState& state) const {
    std::vector<std::string> out;
    for (const monitorState& m : monitors_) {
      const auto mine = own(state, m);
      const auto open = notSolved(state, m);
      if (m.last) {
        const std::size_t want = *m.last == act::down ? 1 : 0;
        if (open.size() != want) {
          out.push_back(fmt::format(
              "{}: last event {}, want {} not-solved ticket(s), GLPI holds {}", shown(m.name),
              *m.last == act::down ? "down" : "up", want, state.describe(mine)));
        }
      }
      if (GetParam().oneTicketEver && mine.size() != 1) {
        out.push_back(fmt::format("{}: want one ticket ever made, GLPI holds {}", shown(m.name),
                                  state.describe(mine)));
      }
      for (const glpiTicket& t : mine) {
        const bool personHandled =
            std::ranges::find(personActs_, t.id, &personAct::ticket) != personActs_.end();
        if (personHandled || t.status != statusSolved) continue;
        const std::string note = fmt::format("{}{} back UP at ", recoveryMark, m.name);
        const auto& followups =
            state.followups.contains(t.id) ? state.followups.at(t.id) : std::vector<std::string>{};
        const auto notes = std::ranges::count_if(
            followups, [&](const std::string& f) { return f.starts_with(note); });
        if (notes != 1 || state.recoveryNotes(t.id) != 1) {
          out.push_back(fmt::format(
              "{}: ticket #{} solved by tarnwick, want one follow-up \"{}...\", GLPI holds {}",
              shown(m.name), t.id, note, testing::PrintToString(followups)));
        }
      }
    }
    for (const personAct& p : personActs_) {
      const auto t = std::ranges::find(state.tickets, p.ticket, &glpiTicket::id);
      if (t == state.tickets.end()) {
        out.push_back(fmt::format("ticket #{} that a person handled is gone", p.ticket));
        continue;
      }
      if (t->status != p.status || t->closeDate != p.closeDate) {
        out.push_back(fmt::format(
            "ticket #{} that a person set to status {} (close date \"{}\") is now status {} "
            "(close date \"{}\")",
            p.ticket, p.status, p.closeDate, t->status, t->closeDate));
      }
      if (state.recoveryNotes(p.ticket) != p.recoveryNotes) {
        out.push_back(fmt::format("ticket #{} that a person handled got a recovery note: {}",
                                  p.ticket, testing::PrintToString(state.followups.at(p.ticket))));
      }
    }
    for (const std::int64_t id : lookalikes_) {
      const auto t = std::ranges::find(state.tickets, id, &glpiTicket::id);
      const bool untouched = t != state.tickets.end() && t->status == statusNew &&
                             state.followups.contains(id) && state.followups.at(id).empty();
      if (!untouched) {
        out.push_back(
            fmt::format("look-alike ticket #{} was touched: {}", id,
                        t == state.tickets.end() ? std::string("gone") : state.describe({*t})));
      }
    }
    return out;
  }

  // Waits for GLPI to hold what the rule wants, then reports what is still wrong.
  void holds(const std::string& when) {
    std::vector<std::string> wrong;
    std::string error;
    std::optional<glpiState> last;
    const auto glpiHoldsIt = [&] {
      auto state = read(true);
      if (!state) {
        error = state.error();
        return false;
      }
      error.clear();
      wrong = problems(*state);
      last = std::move(*state);
      return wrong.empty();
    };
    eventually(glpiHoldsIt, settleTime(), settlePoll);
    if (!error.empty()) ADD_FAILURE() << when << ": " << error;
    for (const std::string& w : wrong) ADD_FAILURE() << when << ": " << w;
    if (last) journal(fmt::format("GLPI {}: {}", when, overview(*last)));
  }

  // Every monitor logged its incidents once each, and no failure came that no step wanted.
  void checkLog() {
    const auto lines = messages();
    for (const monitorState& m : monitors_) {
      const auto logged = std::ranges::count_if(
          lines, [&](const std::string& l) { return matches(said::incident, m.name, l); });
      EXPECT_TRUE(logged >= m.incidentLines && logged <= m.incidentLinesAllowed)
          << shown(m.name) << ": want " << m.incidentLines
          << (m.incidentLines == m.incidentLinesAllowed
                  ? ""
                  : fmt::format(" to {}", m.incidentLinesAllowed))
          << " incident lines, the log: " << testing::PrintToString(lines);
    }
    const bool failuresWanted = std::ranges::any_of(GetParam().steps, [](const step& s) {
      return std::ranges::any_of(
          s.log, [](said k) { return k == said::createFailed || k == said::recoveryFailed; });
    });
    if (!failuresWanted) {
      for (const std::string& l : lines) {
        EXPECT_FALSE(isFailure(l)) << "GLPI answered, yet tarnwick logged: " << l;
      }
    }
    // Only a start that finds work in the state file takes it up.
    const auto takeUps = std::ranges::count_if(
        lines, [](const std::string& l) { return l.starts_with(takeUpStart); });
    const auto takeUpsWanted = std::ranges::count_if(GetParam().steps, [](const step& s) {
      return s.what == act::startTarnwick && s.workLeft > 0;
    });
    EXPECT_EQ(takeUps, takeUpsWanted)
        << "lines \"" << takeUpStart << "...\", the log: " << testing::PrintToString(lines);
  }

  glpiSettings settings_;
  std::string binary_;
  std::string ctl_;
  std::unique_ptr<glpiView> glpi_;
  std::optional<tarnwickProcess> bridge_;
  std::vector<std::string> earlierMessages_;  // of the processes before a restart
  std::string tag_;
  std::vector<monitorState> monitors_;
  json::value downBody_;
  json::value upBody_;
  // Kuma's clock for the events sent, a second further at each one.
  std::chrono::sys_seconds kumaClock_{std::chrono::sys_days{std::chrono::year{2026} / 3 / 14} +
                                      std::chrono::hours{9}};
  std::string nextKumaTime() {
    kumaClock_ += std::chrono::seconds{1};
    return fmt::format("{:%Y-%m-%d %H:%M:%S}.000", kumaClock_);
  }
  std::vector<personAct> personActs_;
  std::vector<std::int64_t> lookalikes_;
  std::optional<scratchFolder> scratch_;  // holds the state file of a row that has one
  std::string statePath_;
  std::set<std::string> away_;  // "php", "db": what this row stopped and has not started
  std::vector<std::string> journal_;
};

TEST_P(history, leavesGlpiAsTheEventsSay) {
  play();
}

INSTANTIATE_TEST_SUITE_P(realGlpi, history, testing::ValuesIn(histories()),
                         [](const testing::TestParamInfo<row>& info) { return info.param.name; });

}  // namespace
