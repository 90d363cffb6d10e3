// Rules and texts on their own: which rule a monitor falls under, the ticket it makes, the
// texts as they render, and what a rules file may not say.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "desk/rules.hpp"
#include "desk/rulesfile.hpp"
#include "tests/support/scratch.hpp"

namespace tarnwick {
namespace {

// A down event with fixed times and messages; tests make a recovery from it by copying it and
// changing the status and the time. The URL holds "&" and "<" so that any escaping would show, and
// the heartbeat's message differs from the event's so that {{check_msg}} and {{msg}} cannot be
// confused.
kumaWebhook monitorEvent(std::string name, std::string type = "http", std::string group = "",
                         std::vector<std::pair<std::string, std::string>> tags = {}) {
  kumaWebhook e;
  e.Monitor.Name = std::move(name);
  e.Monitor.Type = std::move(type);
  e.Monitor.URL = "https://db.example.org/health?a=1&b=<2>";
  e.Monitor.PathName = std::move(group);
  e.Monitor.Tags = std::move(tags);
  e.Heartbeat.Status = 0;
  e.Heartbeat.Msg = "connect ECONNREFUSED";
  e.Heartbeat.Time = "2026-03-14 09:26:53.589";
  e.Heartbeat.LocalDateTime = "2026-03-14 10:26:53";
  e.Msg = "[db] [Down] connect ECONNREFUSED";
  return e;
}

// The built-in rules come first and the YAML is read on top of them, which is why the defaults and
// the status URL are given before reading. A YAML error is only recorded, since an ASSERT cannot
// leave a function that returns a value; the error text then shows in the failing test.
ticketRules rulesOf(std::string_view yaml, ticketRouting defaults = {}) {
  ticketRules rules = ticketRules::builtIn(std::move(defaults), "https://status.example.org");
  const auto read = readRules(yaml, "rules.yaml", rules);
  EXPECT_TRUE(read) << read.error();
  return rules;
}

// A glob must cover the whole text, so "db-*" does not match "web-db-1" and an empty glob matches
// only an empty text. Case counts, brackets stand for themselves, and "*" may stand for nothing.
// "?" takes one character rather than one byte: the two bytes of an accented letter count as one.
TEST(globs, MatchAsOperatorsExpect) {
  const struct {
    const char* glob;
    const char* text;
    bool want;
  } cases[] = {
      {"db-*", "db-primary", true},
      {"db-*", "db-", true},
      {"db-*", "web-db-1", false},
      {"*-db", "eu-db", true},
      {"*", "", true},
      {"", "", true},
      {"", "x", false},
      {"d?", "db", true},
      {"d?", "d", false},
      {"?b",
       "\xC3\xA9"
       "b",
       true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"DB-*", "db-1", false},
      {"db[1]", "db[1]", true},
      {"**x", "abx", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.glob) + " ~ " + c.text);
    EXPECT_EQ(globMatches(c.glob, c.text), c.want);
  }
}

// A matcher left unset is not checked, so an empty match holds for every monitor. One that fails
// is enough to reject, as the last row shows: it differs from the row above only in the type.
TEST(ruleMatchers, AllGivenMustHold) {
  const auto netTagged = monitorEvent("core-sw", "ping", "DC / Network / core-sw",
                                      {{"team", "network"}, {"prod", ""}});
  const struct {
    const char* name;
    // For a tag, no tagValue means any value will do, while an empty tagValue demands an empty
    // value. The group is compared as the start of the path, with no wildcard needed: "DC" holds
    // for "DC / Network / core-sw" and "Network" does not.
    ruleMatch match;
    bool want;
  } cases[] = {
      {"no matcher holds for all", {}, true},
      {"tag with its value", {.tag = "team", .tagValue = "network"}, true},
      {"tag with another value", {.tag = "team", .tagValue = "db"}, false},
      {"tag with any value", {.tag = "team"}, true},
      {"tag without a value", {.tag = "prod", .tagValue = ""}, true},
      {"tag the monitor lacks", {.tag = "owner"}, false},
      {"name glob", {.name = "core-*"}, true},
      {"group path start", {.group = "DC / "}, true},
      {"group path elsewhere", {.group = "Network"}, false},
      {"type", {.type = "ping"}, true},
      {"type differs", {.type = "http"}, false},
      {"all together", {.tag = "team", .name = "*sw", .group = "DC", .type = "ping"}, true},
      {"one of them fails", {.tag = "team", .name = "*sw", .group = "DC", .type = "dns"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.match.holds(netTagged), c.want);
  }
}

// Exactly one rule is applied and rules are never merged. The monitor sw meets both the first and
// the last rule, yet its routing has no user. Fields the chosen rule leaves out keep the
// environment's value: sw gets urgency 4 from its rule and entity 1 from the defaults.
TEST(ticketPlans, FirstRuleDecidesOverTheEnvironmentsDefaults) {
  const ticketRules rules = rulesOf(R"(
rules:
  - match: {tag: "team=network"}
    set: {group: 12, category: 7, urgency: 4}
  - match: {group: "Datacenter / "}
    set: {entity: 3, urgency: "tag:urgency"}
  - name: databases
    match: {name: "db-*", type: "mysql"}
    set: {category: 9, observer_group: 5, title: "[kuma] DB {{name}}"}
  - match: {tag: "team"}
    set: {user: 8}
)",
                                    {{{"entities_id", 1}, {"urgency", 3}}});
  const struct {
    const char* name;
    kumaWebhook event;
    std::string rule;  // empty: none
    // Written with GLPI's own field names. The lists keep one order, entity, category, urgency,
    // then group, although the first rule sets its group before its category.
    ticketRouting routing;
    std::string title;
    // A tag that gives no usable urgency does not stop the ticket: the default takes its place and
    // one line here says why.
    std::vector<std::string> problems;
  } cases[] = {
      {"no rule: the environment's",
       monitorEvent("web"),
       "",
       {{{"entities_id", 1}, {"urgency", 3}}},
       "[kuma] web",
       {}},
      {"the first rule that holds, over the next that would",
       monitorEvent("sw", "ping", "", {{"team", "network"}}),
       "rule 1 (line 3)",
       {{{"entities_id", 1}, {"itilcategories_id", 7}, {"urgency", 4}, {"_groups_id_assign", 12}}},
       "[kuma] sw",
       {}},
      {"a value from a tag",
       monitorEvent("rack", "http", "Datacenter / Rack 4 / rack", {{"urgency", "5"}}),
       "rule 2 (line 5)",
       {{{"entities_id", 3}, {"urgency", 5}}},
       "[kuma] rack",
       {}},
      {"a tag out of range: the default, and a line",
       monitorEvent("rack", "http", "Datacenter / rack", {{"urgency", "high"}}),
       "rule 2 (line 5)",
       {{{"entities_id", 3}, {"urgency", 3}}},
       "[kuma] rack",
       {"rule 2 (line 5): urgency of rack: tag urgency is \"high\", not 1 to 5, so GLPI_URGENCY "
        "applies"}},
      {"a tag missing",
       monitorEvent("rack", "http", "Datacenter / rack"),
       "rule 2 (line 5)",
       {{{"entities_id", 3}, {"urgency", 3}}},
       "[kuma] rack",
       {"rule 2 (line 5): urgency of rack: no tag urgency, so GLPI_URGENCY applies"}},
      {"a rule's own title",
       monitorEvent("db-main", "mysql"),
       "rule \"databases\"",
       {{{"entities_id", 1}, {"itilcategories_id", 9}, {"urgency", 3}, {"_groups_id_observer", 5}}},
       "[kuma] DB db-main",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ticketPlan plan = rules.plan(c.event);
    // The plan's rule is null when none holds, which the table writes as an empty label.
    EXPECT_EQ(plan.rule ? plan.rule->label : "", c.rule);
    EXPECT_EQ(plan.routing, c.routing);
    EXPECT_EQ(plan.title, c.title);
    // A recovery finds its ticket by title, so titleFor must give for an event exactly what plan
    // gives; otherwise the ticket would stay open.
    EXPECT_EQ(rules.titleFor(c.event), c.title) << "a recovery looks for what a down makes";
    EXPECT_EQ(plan.problems, c.problems);
  }
  // A tag that gives nothing, for a field the environment leaves unset: GLPI decides.
  const ticketPlan unset =
      rules.plan(monitorEvent("rack", "http", "Datacenter / x", {{"urgency", "0"}}));
  // "0" is a number but outside 1 to 5, so it is reported in the same way as the word "high".
  EXPECT_EQ(unset.problems,
            std::vector<std::string>{"rule 2 (line 5): urgency of rack: tag urgency is \"0\", not "
                                     "1 to 5, so GLPI_URGENCY applies"});
}

TEST(ticketTexts, DefaultsAreTodaysTextsByteForByte) {
  const ticketRules rules = ticketRules::builtIn({}, "https://status.example.org/x?a=1&b=2");
  kumaWebhook down = monitorEvent("db <1> & \"x\" {{name}}");
  down.Heartbeat.Status = 0;
  const ticketPlan plan = rules.plan(down);
  EXPECT_EQ(plan.title, "[kuma] db <1> & \"x\" {{name}}");
  EXPECT_EQ(plan.text,
            "Automated incident from tarnwick (#824).\n"
            "Monitor: db <1> & \"x\" {{name}} (type http)\n"
            "URL: https://db.example.org/health?a=1&b=<2>\n"
            "Status code: 0\n"
            "Message: [db] [Down] connect ECONNREFUSED\n"
            "At: 2026-03-14 09:26:53.589\n"
            "\n"
            "Source: https://status.example.org/x?a=1&b=2 \u2014 work this incident per the "
            "incidents-first mandate; see Redmine project \"Incident Response\".");
  kumaWebhook up = down;
  up.Heartbeat.Status = 1;
  up.Heartbeat.Time = "2026-03-14 09:41:07.112";
  EXPECT_EQ(rules.noteFor(up, std::nullopt).text,
            "RECOVERY: monitor db <1> & \"x\" {{name}} back UP at 2026-03-14 09:41:07.112. Ticket "
            "auto-closing as solved with recovery evidence.");
  // A long name is cut as today: to what every GLPI release stores whole.
  EXPECT_EQ(rules.plan(monitorEvent(std::string(300, 'n'))).title,
            "[kuma] " + std::string(248, 'n'));
  EXPECT_EQ(ticketRules::builtIn({}, "", defaultOpenNote).noteFor(up, std::nullopt).text,
            "RECOVERY: monitor db <1> & \"x\" {{name}} back UP at 2026-03-14 09:41:07.112. Ticket "
            "left open.");
}

TEST(ticketTexts, RenderEveryFieldAsPlainText) {
  const ticketRules rules = rulesOf(R"(
defaults:
  text: |-
    {{name}}|{{type}}|{{url}}|{{hostname}}|{{group}}|{{tags.team}}|{{tags.none}}|{{status}}
    {{msg}}|{{check_msg}}|{{time}}|{{local_time}}|{{timezone}}|{{status_url}}
    {{#hostname}}host {{hostname}}{{/hostname}}{{^hostname}}no host{{/hostname}}
  note: "{{name}} up after {{outage_length}} (down since {{outage_start}}){{! a comment }}"
)");
  kumaWebhook down = monitorEvent("a&b", "http", "G / a&b", {{"team", "<net>"}, {"team", "2nd"}});
  down.Heartbeat.Timezone = "Europe/Berlin";
  EXPECT_EQ(rules.plan(down).text,
            "a&b|http|https://db.example.org/health?a=1&b=<2>||G / a&b|<net>||0\n"
            "[db] [Down] connect ECONNREFUSED|connect ECONNREFUSED|2026-03-14 09:26:53.589|"
            "2026-03-14 10:26:53|Europe/Berlin|https://status.example.org\n"
            "no host");
  kumaWebhook up = down;
  up.Heartbeat.Time = "2026-03-14 10:41:07.112";
  const outageStart began{.kumaTime = "2026-03-14 09:26:53.589", .receivedAt = {}};
  EXPECT_EQ(rules.noteFor(up, began).text,
            "a&b up after 1h14m14s (down since 2026-03-14 09:26:53.589)");
  // Times Kuma did not write as it does: the length is left out rather than guessed.
  const outageStart odd{.kumaTime = "yesterday", .receivedAt = {}};
  EXPECT_EQ(rules.noteFor(up, odd).text, "a&b up after  (down since yesterday)");
  EXPECT_EQ(outageLength(std::chrono::seconds(59)), "59s");
  EXPECT_EQ(outageLength(std::chrono::seconds(3600)), "1h0m0s");
}

std::string repeated(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// "[kuma] {{#name}}{{#name}}...{{name}}...{{/name}}{{/name}}", `depth` sections deep.
std::string nestedSections(int depth) {
  const auto times = static_cast<std::size_t>(depth);
  return "[kuma] " + repeated("{{#name}}", times) + "{{name}}" + repeated("{{/name}}", times);
}

// Whatever the event, a text renders within its bound: the fields that would take it past are
// cut, the short ones kept whole, and a line says so.
TEST(ticketTexts, NeverRenderLongerThanTheirBound) {
  kumaWebhook owned = monitorEvent("db", "http", "", {{"owner", std::string(1000, 'o')}});
  kumaWebhook loud = monitorEvent("db");
  loud.Msg = std::string(600 << 10, 'm');
  kumaWebhook longNamed = monitorEvent(std::string(1000, 'n'));
  kumaWebhook nearTheBodyLimit = monitorEvent("db");
  nearTheBodyLimit.Msg = std::string(1'000'000, 'm');
  const std::string cut = "would be longer than 1048576 bytes, so each field is cut to at most ";
  const struct {
    const char* name;
    std::string yaml;
    kumaWebhook event;
    std::vector<std::string> lines;  // the start of each
  } cases[] = {
      {"a tag written two thousand times",
       "defaults:\n  text: \"{{name}}" + repeated("[{{tags.owner}}]", 2000) + "\"",
       owned,
       {"text of db: " + cut}},
      {"the message written three times in a note, the name whole",
       "defaults:\n  note: \"{{name}}: {{msg}} {{msg}} {{#msg}}{{.}}{{/msg}}\"",
       loud,
       {"note of db: " + cut}},
      {"the name written thousands of times in a title",
       "defaults:\n  title: \"" + repeated("{{name}}", 3000) + "\"",
       longNamed,
       {"title of " + longNamed.Monitor.Name + ": " + cut}},
      {"today's texts with a message near the webhook body limit",
       "rules: []",
       nearTheBodyLimit,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ticketRules rules = rulesOf(c.yaml);
    const ticketPlan plan = rules.plan(c.event);
    const ticketNote note = rules.noteFor(c.event, std::nullopt);
    std::vector<std::string> lines = plan.problems;
    lines.insert(lines.end(), note.problems.begin(), note.problems.end());
    ASSERT_EQ(lines.size(), c.lines.size()) << testing::PrintToString(lines);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(lines[i].starts_with(c.lines[i])) << lines[i];
    }
    EXPECT_LE(plan.text.size(), largestRenderedText);
    EXPECT_LE(note.text.size(), largestRenderedText);
    EXPECT_EQ(rules.titleFor(c.event), plan.title) << "a recovery finds what a down made";
    const auto said = [&](std::string_view what) {
      return std::ranges::any_of(lines, [&](const auto& l) { return l.starts_with(what); });
    };
    for (const auto& [what, text] : {std::pair{"text of", plan.text}, {"note of", note.text}}) {
      const bool cutHere = text.find("\u2026(cut)") != std::string::npos;
      EXPECT_EQ(cutHere, said(what)) << what;
      if (cutHere) {
        EXPECT_GT(text.size(), largestRenderedText / 2) << "cut no more than needed";
        EXPECT_TRUE(text.starts_with("db: ") || text.starts_with("db[")) << "short fields whole";
      }
    }
  }
  EXPECT_NE(rulesOf("rules: []").plan(nearTheBodyLimit).text.find(nearTheBodyLimit.Msg),
            std::string::npos)
      << "today's text keeps a message the webhook body limit allows whole";
}

TEST(ticketTexts, RefuseWhatCannotRenderOrWouldLoseTheTicket) {
  const struct {
    std::string source;
    textKind kind;
    const char* error;  // the start of it
  } cases[] = {
      {"{{nmae}}", textKind::text, "unknown field \"nmae\" (a text may use: name, type, url,"},
      {"[kuma] {{name}} {{time}}", textKind::title, "field \"time\" changes from one event"},
      {"[kuma] {{type}}", textKind::title, "a title must name the monitor ({{name}})"},
      {"{{outage_length}}", textKind::text, "field \"outage_length\" is only known to a"},
      {"{{> header}}", textKind::text, "partials such as {{>header}} are not supported"},
      {"{{=<% %>=}}", textKind::text, "changing the delimiters is not supported"},
      {"{{#hostname}}x", textKind::text, "Unclosed section \"hostname\""},
      {"{{name", textKind::text, "a tag \"{{\" is not closed"},
      {"{{.}}", textKind::text, "{{.}} outside a section"},
      {nestedSections(deepestSections + 1), textKind::text, "sections nest more than 32 deep"},
      {std::string(largestTemplate + 1, 'x'), textKind::text, "longer than 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const auto compiled = ticketTemplate::compile(c.source, c.kind);
    ASSERT_FALSE(compiled);
    EXPECT_TRUE(compiled.error().starts_with(c.error)) << compiled.error();
  }
  for (const std::string& fine :
       {std::string("[kuma] {{name}} ({{group}}, {{tags.site}})"), std::string("[kuma] {{{name}}}"),
        std::string("[kuma] {{& name }}"), nestedSections(deepestSections)}) {
    EXPECT_TRUE(ticketTemplate::compile(fine, textKind::title)) << fine;
  }
}

TEST(rulesFiles, NameTheFileTheLineAndTheKeyOfWhatIsWrong) {
  const struct {
    const char* yaml;
    const char* error;
  } cases[] = {
      {"rules: [", "rules.yaml:1: does not parse: end of sequence flow not found"},
      {"", "rules.yaml:1: the file: must be a mapping with rules: and defaults:"},
      {"rule:\n  - match: {}", "rules.yaml:1: rule: unknown key (rules or defaults)"},
      {"rules: {match: {}}", "rules.yaml:1: rules: must be a list of rules (- match: ...)"},
      {"rules:\n  - matches: {name: x}", "rules.yaml:2: rule 1.matches: unknown key (match, set"},
      {"rules:\n  - match: {name: x}\n  - match: {colour: red}",
       "rules.yaml:3: rule 2.match.colour: unknown matcher (tag, name, group or type)"},
      {"rules:\n  - match: {name: [a, b]}", "rules.yaml:2: rule 1.match.name: must be a text"},
      {"rules:\n  - match: {tag: \"=x\"}", "rules.yaml:2: rule 1.match.tag: names no tag"},
      {"rules:\n  - match: name", "rules.yaml:2: rule 1.match: must be a mapping"},
      {"rules:\n  - set:\n      urgency: high",
       "rules.yaml:3: rule 1.set.urgency: \"high\" is not 1 to 5 (or tag:NAME)"},
      {"rules:\n  - set: {entity: -1}",
       "rules.yaml:2: rule 1.set.entity: \"-1\" is not a whole number of 0 or more (or tag:NAME)"},
      {"rules:\n  - set: {group: 1.5}", "rules.yaml:2: rule 1.set.group: \"1.5\" is not a whole"},
      {"rules:\n  - set: {queue: 3}", "rules.yaml:2: rule 1.set.queue: unknown field (entity,"},
      {"rules:\n  - set: {category: \"tag:\"}",
       "rules.yaml:2: rule 1.set.category: \"tag:\" names"},
      {"rules:\n  - set: {title: \"{{time}}\"}",
       "rules.yaml:2: rule 1.set.title: field \"time\" changes"},
      {"rules:\n  - set: {group: 1, group: 2}", "rules.yaml:2: rule 1.set.group: given twice"},
      {"defaults:\n  text: \"{{colour}}\"", "rules.yaml:2: defaults.text: unknown field"},
      {"defaults:\n  urgency: 3", "rules.yaml:2: defaults.urgency: unknown key (defaults: holds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    ticketRules rules = ticketRules::builtIn({}, "");
    const auto read = readRules(c.yaml, "rules.yaml", rules);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().starts_with(c.error)) << read.error();
    EXPECT_TRUE(rules.rules.empty()) << "nothing taken from a file that is refused";
  }
}

// yaml-cpp shares what an alias names, but each rule compiles and keeps its own copy of a text:
// the bound is on the document as the rules see it, and counting it must not expand it.
TEST(rulesFiles, BoundWhatTheirAliasesRepeat) {
  const std::string kilobyteText = "{{name}}" + std::string(1016, 'x');
  std::string laughs = "rules: &l0 [[x, x, x, x, x, x, x, x, x, x]]\n";
  for (int i = 1; i <= 40; ++i) {
    laughs += fmt::format("defaults{}: &l{} [*l{}, *l{}]\n", i, i, i - 1, i - 1);
  }
  const struct {
    const char* name;
    std::string yaml;
    const char* error;
  } cases[] = {
      {"a kilobyte of text aliased by a thousand and more rules",
       "rules:\n  - set: {text: &t \"" + kilobyteText + "\"}\n" +
           repeated("  - set: {text: *t}\n", 1030),
       "rules.yaml: more than 1048576 bytes of text, with each alias (*name) counted as all it "
       "repeats"},
      {"a rule aliased by thousands",
       "rules:\n  - &r {match: {name: \"db-*\"}, set: {group: 1, category: 2, urgency: 3}}\n" +
           repeated("  - *r\n", 8400),
       "rules.yaml: more than 100000 keys and values, with each alias (*name) counted as all it "
       "repeats"},
      {"aliases of aliases, ten times two to the fortieth values", laughs,
       "rules.yaml: more than 100000 keys and values"},
      {"an alias inside what it names", "rules: &r [*r]",
       "rules.yaml: more than 100000 keys and values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ticketRules rules = ticketRules::builtIn({}, "");
    const auto read = readRules(c.yaml, "rules.yaml", rules);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().starts_with(c.error)) << read.error();
  }
  // Within the bounds an alias reads as what it names.
  const ticketRules shared = rulesOf("rules:\n  - set: {text: &t \"" + kilobyteText + "\"}\n" +
                                     repeated("  - set: {text: *t}\n", 900));
  ASSERT_EQ(shared.rules.size(), 901u);
  EXPECT_EQ(shared.rules.back().texts.text->source(), kilobyteText);
}

TEST(rulesFiles, AreReadOnlyWhenTheyAreRegularFiles) {
  const testsupport::scratchFolder folder;
  const std::string folderPath = folder.path().string();
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {"/nonexistent/rules.yaml",
       "/nonexistent/rules.yaml: cannot be read: No such file or directory"},
      {folderPath, folderPath + ": is a directory, not a file"},
      {"/dev/null", "/dev/null: is a device, not a file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ticketRules rules = ticketRules::builtIn({}, "");
    const auto read = readRulesFile(c.path, rules);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.error);
  }
}

}  // namespace
}  // namespace tarnwick
