// Load end to end: the real binary with a GLPI stand-in behind it, hit by a thousand webhook
// callers at the same moment, judged by the answers, GLPI's tickets and the log.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/crowd.hpp"
#include "tests/support/kuma.hpp"
#include "tests/support/requests.hpp"
#include "tests/support/standinbridge.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tarnwick::testsupport;

constexpr std::size_t monitors = 1000;
// Headroom for the stand-in, the pipes and the test runner itself.
constexpr rlim_t openFilesNeeded = monitors + 1024;

std::set<std::string> keysOf(const std::map<std::string, std::int64_t>& map) {
  std::set<std::string> out;
  for (const auto& [key, value] : map) out.insert(key);
  return out;
}

class manyCallers : public standinBridge {
 protected:
  void SetUp() override { start({.openFiles = openFilesNeeded}); }
};

TEST_F(manyCallers, aThousandMonitorsDownAtOnceGetATicketAndOneWholeLineEach) {
  const std::vector<std::string> names = monitorNames(monitors);
  const auto answers = storm(bridge->port(), webhooks(names, down), 60s);
  EXPECT_EQ(countOf(answers, 200), monitors) << tally(answers);

  const std::vector<std::string> lines = bridge->stop();
  EXPECT_EQ(lines.size(), monitors);
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()).size(), lines.size())
      << "two lines are equal";
  static const std::regex wholeLine(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} incident ticket (\d+) for (m\d{4})$)");
  std::map<std::string, std::int64_t> logged;  // title -> ticket id
  for (const std::string& line : lines) {
    std::smatch match;
    if (!std::regex_match(line, match, wholeLine)) {
      ADD_FAILURE() << "not a whole incident line: " << testing::PrintToString(line);
      continue;
    }
    const bool first = logged.emplace("[kuma] " + match[2].str(), std::stoll(match[1])).second;
    EXPECT_TRUE(first) << "logged twice: " << match[2];
  }

  std::map<std::string, std::int64_t> created;
  for (const auto& t : glpi->tickets()) {
    const bool first = created.emplace(t.name, t.id).second;
    EXPECT_TRUE(first) << "two tickets titled " << t.name;
  }
  std::set<std::string> titles;
  for (const std::string& name : names) titles.insert("[kuma] " + name);
  EXPECT_EQ(keysOf(created), titles);
  EXPECT_EQ(logged, created);
}

}  // namespace
