// The settings as tarnwick reads them from the environment, and what it refuses.

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "cmd/tarnwick/settings.hpp"
#include "tests/support/scratch.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

// Stands in for the process environment, so tests neither change it nor depend on it. The lambda
// owns the map, which lets the lookup outlive the argument. A name that is missing gives nullopt,
// which is not the same as a variable set to an empty text.
settings::lookup environment(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    const auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// A duration is whole numbers, each with a lower-case h, m or s and no spaces or sign; "2h0m5s" is
// 7200 + 5 = 7205 seconds. Only zero may go without a unit, so "30" is refused, and an empty text
// counts as zero. "9999999h" is well formed but refused for its size.
TEST(retryFor, ReadsDurationsAsOperatorsWriteThem) {
  struct Case {
    const char* text;
    std::optional<std::chrono::seconds> want;  // nothing: refused
  };
  const Case cases[] = {
      {"", 0s},         {"0", 0s},         {"90s", 90s}, {"30m", 30min}, {"1h", 1h},
      {"1h30m", 90min}, {"2h0m5s", 7205s}, {"30", {}},   {"m", {}},      {"1x", {}},
      {"-5m", {}},      {"1h 30m", {}},    {"1.5h", {}}, {"1H", {}},     {"9999999h", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parseRetryFor(c.text);
    // Stops here when only one side has a value, so the comparison below never reads an empty
    // want.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

// The default depends on another setting: a day when BRIDGE_STATE is given and no retrying when it
// is not. A value that is set wins either way, so "0" turns retrying off despite a state file, and
// "30m" holds without one.
TEST(settingsRead, retryForADayWithAStateFileUnlessToldOtherwise) {
  struct Case {
    std::map<std::string, std::string> env;
    std::chrono::seconds retryFor;
    // The duration as the operator wrote it, "24h" for the default of a day, and empty when
    // nothing applies.
    std::string shown;
  };
  const Case cases[] = {
      {{}, 0s, ""},
      {{{"BRIDGE_STATE", "/var/lib/tarnwick/state.db"}}, 24h, "24h"},
      {{{"BRIDGE_STATE", "/x.db"}, {"BRIDGE_RETRY_FOR", "0"}}, 0s, "0"},
      {{{"BRIDGE_STATE", "/x.db"}, {"BRIDGE_RETRY_FOR", "2h"}}, 2h, "2h"},
      {{{"BRIDGE_RETRY_FOR", "30m"}}, 30min, "30m"},
  };
  for (const Case& c : cases) {
    const auto read = settings::read(environment(c.env));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->retries.retryFor, c.retryFor);
    EXPECT_EQ(read->retries.retryForText, c.shown);
  }
}

TEST(settingsRead, takesDefaultsAndNamesTheFirstWrongSetting) {
  const auto defaults = settings::read(environment({}));
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->listen, ":8080");
  EXPECT_EQ(defaults->statusURL, "https://status.example.org");
  EXPECT_EQ(defaults->state, "");
  EXPECT_FALSE(defaults->glpi.insecure);
  // Only "1" switches this on; "true" leaves it off, as the next line shows.
  EXPECT_TRUE(settings::read(environment({{"GLPI_INSECURE", "1"}})).value().glpi.insecure);
  EXPECT_FALSE(settings::read(environment({{"GLPI_INSECURE", "true"}})).value().glpi.insecure);
  EXPECT_EQ(defaults->onUp, upAction::solve);
  EXPECT_EQ(defaults->reopenWithin, 0s);
  EXPECT_EQ(defaults->glpiSessions, defaultGlpiSessions);
  EXPECT_TRUE(defaults->rules.rules.empty());

  // One wrong setting in each row, and the message starts with its name. The session rows test
  // both sides of the range, 0 and 17, and a trailing space, which is not trimmed. An entity may
  // be 0 while a group starts at 1.
  const struct {
    std::map<std::string, std::string> env;
    std::string error;
  } wrong[] = {
      {{{"BRIDGE_RETRY_FOR", "1x"}},
       "BRIDGE_RETRY_FOR: invalid duration \"1x\" (write e.g. 30m, 1h or 0)"},
      {{{"GLPI_URGENCY", "6"}}, "GLPI_URGENCY: \"6\" is not 1 to 5"},
      {{{"BRIDGE_WRITE_SETTLE", "soon"}},
       "BRIDGE_WRITE_SETTLE: invalid duration \"soon\" (write e.g. 30m, 1h or 0)"},
      {{{"GLPI_ENTITY_ID", "-1"}}, "GLPI_ENTITY_ID: \"-1\" is not a whole number of 0 or more"},
      {{{"GLPI_OBSERVER_GROUP_ID", "x"}},
       "GLPI_OBSERVER_GROUP_ID: \"x\" is not a whole number of 1 or more"},
      {{{"BRIDGE_ON_UP", "close"}}, "BRIDGE_ON_UP: \"close\" is not solve, note or nothing"},
      {{{"BRIDGE_GLPI_SESSIONS", "0"}}, "BRIDGE_GLPI_SESSIONS: \"0\" is not 1 to 16"},
      {{{"BRIDGE_GLPI_SESSIONS", "17"}}, "BRIDGE_GLPI_SESSIONS: \"17\" is not 1 to 16"},
      {{{"BRIDGE_GLPI_SESSIONS", "4 "}}, "BRIDGE_GLPI_SESSIONS: \"4 \" is not 1 to 16"},
      {{{"BRIDGE_REOPEN_WITHIN", "soon"}},
       "BRIDGE_REOPEN_WITHIN: invalid duration \"soon\" (write e.g. 30m, 1h or 0)"},
      {{{"BRIDGE_RULES", "/nonexistent/rules.yaml"}},
       "BRIDGE_RULES /nonexistent/rules.yaml: cannot be read: No such file or directory"},
  };
  for (const auto& w : wrong) {
    const auto read = settings::read(environment(w.env));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), w.error);
  }
}

// The rules file is read with the environment, on top of its routing defaults; what a recovery
// does picks the default note.
TEST(settingsRead, takesTheRulesFileAndWhatARecoveryDoes) {
  testsupport::scratchFolder folder;
  const std::string path = folder.file("rules.yaml");
  // The stream is a temporary, closed at the end of this statement, so the text is on disk before
  // settings::read opens the file.
  std::ofstream(path) << "rules:\n  - match: {type: ping}\n    set: {urgency: 5}\n";
  const auto read = settings::read(environment({{"BRIDGE_RULES", path},
                                                {"GLPI_URGENCY", "2"},
                                                {"BRIDGE_ON_UP", "note"},
                                                {"BRIDGE_REOPEN_WITHIN", "30m"},
                                                {"BRIDGE_GLPI_SESSIONS", "16"},
                                                {"BRIDGE_STATUS_URL", "https://st"}}));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->onUp, upAction::note);
  EXPECT_EQ(read->reopenWithin, 30min);
  EXPECT_EQ(read->glpiSessions, 16u);
  ASSERT_EQ(read->rules.rules.size(), 1u);
  // Only what the environment sets is listed, with its own value: the rule's urgency of 5 stays
  // with the rule and does not overwrite the default of 2.
  EXPECT_EQ(read->rules.defaults.members,
            (std::vector<std::pair<std::string, std::int64_t>>{{"urgency", 2}}));
  // With "note" the ticket stays open, so the default note must be the one that says so, not the
  // one that announces closing.
  EXPECT_EQ(read->rules.note.source(), defaultOpenNote);
  EXPECT_EQ(read->rules.statusURL, "https://st");

  // Opening the file again empties it, so only this faulty rule is left. The error puts the
  // setting's name before the usual file, line and key.
  std::ofstream(path) << "rules:\n  - set: {impact: 9}\n";
  const auto wrong = settings::read(environment({{"BRIDGE_RULES", path}}));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(),
            "BRIDGE_RULES " + path + ":2: rule 1.set.impact: \"9\" is not 1 to 5 (or tag:NAME)");
}

}  // namespace
}  // namespace tarnwick
