// The reply forms: what each one carries before the server adds "Date" and the framing.

#include "lib/replies.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace tarnwick::http;

TEST(replies, eachFormCarriesItsStatusBodyAndHeaders) {
  struct Case {
    std::string_view name;
    response reply;
    unsigned status;
    std::string_view body;
    bool plainText;
    std::optional<std::string_view> location;
  };
  const Case cases[] = {
      {"empty", emptyReply(bhttp::status::accepted), 202, "", false, std::nullopt},
      {"text", textError(bhttp::status::bad_gateway, "glpi error"), 502, "glpi error\n", true,
       std::nullopt},
      {"text, empty message", textError(bhttp::status::bad_request, ""), 400, "\n", true,
       std::nullopt},
      {"text, message with its own line feed", textError(bhttp::status::ok, "a\n"), 200, "a\n\n",
       true, std::nullopt},
      {"moved", movedPermanently("/webhook?a=1"), 301, "", false, "/webhook?a=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const response& r = c.reply;
    EXPECT_EQ(r.result_int(), c.status);
    EXPECT_EQ(r.body(), c.body);
    EXPECT_EQ(r[bhttp::field::content_length], std::to_string(c.body.size()));
    EXPECT_EQ(r.count(bhttp::field::transfer_encoding), 0u);
    if (c.plainText) {
      EXPECT_EQ(r[bhttp::field::content_type], "text/plain; charset=utf-8");
      EXPECT_EQ(r["X-Content-Type-Options"], "nosniff");
    } else {
      EXPECT_EQ(r.count(bhttp::field::content_type), 0u);
      EXPECT_EQ(r.count("X-Content-Type-Options"), 0u);
    }
    if (c.location) {
      EXPECT_EQ(r[bhttp::field::location], *c.location);
    } else {
      EXPECT_EQ(r.count(bhttp::field::location), 0u);
    }
  }
}

}  // namespace
