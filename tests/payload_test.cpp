#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kuma/webhook.hpp"

namespace tarnwick {
namespace {

std::string fixture(std::string_view name) {
  const std::string path = std::string(TARNWICK_FIXTURES) + "/kuma/" + std::string(name);
  std::ifstream in(path, std::ios::binary);
  // EXPECT is used because ASSERT works only in functions returning void. If the file cannot be
  // opened, the result is an empty string, which the decoder refuses, so the calling test fails as
  // well.
  EXPECT_TRUE(in.good()) << "cannot open " << path;
  std::ostringstream body;
  body << in.rdbuf();
  return body.str();
}

// What the incident handler uses of a webhook.
struct event {
  // The cases fill this struct by position. Neighbouring texts swapped here or there would still
  // compile and only show as failed comparisons.
  std::string name, url, type;
  std::int64_t status = 0;
  std::string time, heartbeatMsg, msg;
};

// Uses EXPECT throughout so that one run reports all differing fields; the caller's SCOPED_TRACE
// tells which file they belong to.
void expectEvent(const kumaWebhook& got, const event& want) {
  EXPECT_EQ(got.Monitor.Name, want.name);
  EXPECT_EQ(got.Monitor.URL, want.url);
  EXPECT_EQ(got.Monitor.Type, want.type);
  EXPECT_EQ(got.Heartbeat.Status, want.status);
  EXPECT_EQ(got.Heartbeat.Time, want.time);
  EXPECT_EQ(got.Heartbeat.Msg, want.heartbeatMsg);
  EXPECT_EQ(got.Msg, want.msg);
}

TEST(KumaPayload, DecodesRecordedWebhooks) {
  struct Case {
    std::string file;
    event want;
  };
  const Case cases[] = {
      {"down.json",
       {"Customer Portal", "https://portal.example.com/healthz", "http", 0,
        "2026-03-14 09:26:53.589", "Request failed with status code 502",
        "[Customer Portal] [\xF0\x9F\x94\xB4 Down] Request failed with status code 502"}},
      {"up.json",
       {"Customer Portal", "https://portal.example.com/healthz", "http", 1,
        "2026-03-14 09:41:07.112", "200 - OK", "[Customer Portal] [\xE2\x9C\x85 Up] 200 - OK"}},
      {"push-down.json",
       {"Nightly Backup", "https://", "push", 0, "2026-03-15 02:14:09.770",
        "backup failed: disk full",
        "[Nightly Backup] [\xF0\x9F\x94\xB4 Down] backup failed: disk full"}},
      {"v1-down.json",
       {"Customer Portal", "https://portal.example.com/healthz", "http", 0,
        "2026-03-14 09:26:53.589", "Request failed with status code 502",
        "[Customer Portal] [\xF0\x9F\x94\xB4 Down] Request failed with status code 502"}},
      {"test-notification.json", {"", "", "", 0, "", "", "My Webhook Alert (1) Testing"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const auto got = decodeKumaWebhook(fixture(c.file));
    ASSERT_TRUE(got.has_value()) << got.error();
    expectEvent(*got, c.want);
  }
}

TEST(KumaPayload, DecodesWhatRulesAndTextsUse) {
  for (const std::string file : {"down.json", "v1-down.json"}) {
    SCOPED_TRACE(file);
    const auto got = decodeKumaWebhook(fixture(file));
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->Monitor.PathName, "Customer Portal");
    EXPECT_EQ(got->Monitor.Hostname, "") << "null in the payload";
    // The outer parentheses keep the commas inside the template arguments and braces from being
    // taken as separators of macro arguments.
    EXPECT_EQ(got->Monitor.Tags,
              (std::vector<std::pair<std::string, std::string>>{{"region", "eu-west"}}));
    EXPECT_EQ(got->Heartbeat.LocalDateTime, "2026-03-14 10:26:53");
    EXPECT_EQ(got->Heartbeat.Timezone, "Europe/Berlin");
  }
  // A payload is never refused for what only rules and texts use.
  const auto odd = decodeKumaWebhook(
      R"({"monitor":{"name":"db","hostname":5,"pathName":{},"tags":"x"},"heartbeat":{"localDateTime":1}})");
  // Host name, path name, tags and local time all have the wrong type, yet the decode succeeds and
  // the name is still read.
  ASSERT_TRUE(odd.has_value()) << odd.error();
  EXPECT_EQ(odd->Monitor.Name, "db");
}

TEST(KumaPayload, DecodesWebhookBodies) {
  struct Case {
    std::string name;
    std::string body;
    std::string monitorName;
    std::int64_t status;
  };
  // A missing status reads as 0, the same value the recorded down webhooks carry, so status alone
  // cannot tell an absent heartbeat from a monitor that is down. The absent name is what marks
  // such bodies.
  const Case cases[] = {
      {"empty object", "{}", "", 0},
      {"null monitor", R"({"monitor":null})", "", 0},
      {"empty name", R"({"monitor":{"name":""}})", "", 0},
      {"name without heartbeat", R"({"monitor":{"name":"db"}})", "db", 0},
      {"up", R"({"monitor":{"name":"db"},"heartbeat":{"status":1}})", "db", 1},
      {"keys in other letter case", R"({"Monitor":{"NAME":"db"},"HeartBeat":{"Status":1}})", "db",
       1},
      {"text after the payload", R"({"monitor":{"name":"db"}}trailing{)", "db", 0},
      {"null body", "null", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = decodeKumaWebhook(c.body);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->Monitor.Name, c.monitorName);
    EXPECT_EQ(got->Heartbeat.Status, c.status);
  }
}

TEST(KumaPayload, RejectsMalformedBodies) {
  struct Case {
    std::string name;
    std::string body;
  };
  // Both "1" and 1.0 are refused as a status, since only a JSON integer is taken. The broken JSON
  // row lacks its last closing brace: the name was already complete, but the body still fails.
  const Case cases[] = {
      {"status as text", R"({"monitor":{"name":"db"},"heartbeat":{"status":"1"}})"},
      {"status as 1.0", R"({"monitor":{"name":"db"},"heartbeat":{"status":1.0}})"},
      {"name as number", R"({"monitor":{"name":7}})"},
      {"monitor as array", R"({"monitor":[]})"},
      {"array body", "[]"},
      {"empty body", ""},
      {"broken JSON", R"({"monitor":{"name":"db"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = decodeKumaWebhook(c.body);
    // Has to be an ASSERT, because error() on a successful result would be undefined behaviour.
    ASSERT_FALSE(got.has_value());
    EXPECT_FALSE(got.error().empty());
  }
}

}  // namespace
}  // namespace tarnwick
