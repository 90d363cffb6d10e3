// Ticket routing on a real GLPI: each member tarnwick sends when its variable is set shows on
// the ticket GLPI makes, and what GLPI does with an id that does not exist.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <thread>

#include "tests/realglpi/glpiview.hpp"
#include "tests/support/glpiaccess.hpp"
#include "tests/support/kuma.hpp"
#include "tests/support/logline.hpp"
#include "tests/support/rawhttp.hpp"
#include "tests/support/requests.hpp"
#include "tests/support/tarnwickprocess.hpp"

namespace tarnwick::realglpi {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Users every fresh GLPI has: "tech" and "normal".
constexpr std::int64_t techUser = 4;
constexpr std::int64_t normalUser = 5;
constexpr std::int64_t missing = 999999;

// (id of the user or group, GLPI's actor type: 1 requester, 2 assigned) of a ticket's actors.
std::set<std::pair<std::int64_t, std::int64_t>> actors(glpiView& glpi, std::int64_t ticket,
                                                       std::string_view link,
                                                       std::string_view idMember) {
  std::set<std::pair<std::int64_t, std::int64_t>> out;
  auto listed = glpi.read(fmt::format("/Ticket/{}/{}", ticket, link));
  EXPECT_TRUE(listed) << listed.error();
  if (!listed || !listed->is_array()) return out;
  for (const json::value& row : listed->as_array()) {
    out.emplace(numberOf(row.at(idMember)), numberOf(row.at("type")));
  }
  return out;
}

class routing : public testing::Test {
 protected:
  void SetUp() override {
    auto settings = glpiSettings::fromEnvironment();
    if (!settings) GTEST_SKIP() << "no GLPI: `make test-glpi` brings one up for this suite";
    settings_ = *settings;
    binary_ = tarnwickBinary();
    tag_ = fmt::format("rt{:06x}", std::random_device{}() & 0xffffff);
  }

  std::unique_ptr<glpiView> view() {
    auto opened = glpiView::open(settings_);
    EXPECT_TRUE(opened) << opened.error();
    return opened ? std::move(*opened) : nullptr;
  }

  // One down for `monitor` through tarnwick started with `routingSettings`: the webhook's status
  // and the whole log. The reply can arrive before the reader has taken the line written just
  // ahead of it from the pipe, so the log is read once the process is stopped.
  std::pair<int, std::vector<std::string>> down(const std::string& monitor,
                                                const std::vector<std::string>& routingSettings) {
    auto environment =
        testsupport::glpiEnvironment(settings_.url, settings_.appToken, settings_.userToken);
    environment.insert(environment.end(), routingSettings.begin(), routingSettings.end());
    auto bridge =
        testsupport::tarnwickProcess::start(environment, {.binary = binary_, .startLimit = 10s});
    EXPECT_TRUE(bridge) << bridge.error();
    if (!bridge) return {0, {}};
    const auto reply = bridge->send(
        testsupport::postWebhook(testsupport::webhook(monitor, testsupport::down)), 30s);
    EXPECT_TRUE(reply) << reply.error();
    return {reply ? reply->status : 0, testsupport::messagesOf(bridge->stop())};
  }

  // The one ticket with the monitor's title, read whole.
  json::object ticketOf(glpiView& glpi, const std::string& monitor) {
    auto found = glpi.ticketsContaining(monitor);
    EXPECT_TRUE(found) << found.error();
    if (!found || found->size() != 1) {
      ADD_FAILURE() << "tickets for " << monitor << ": " << (found ? found->size() : 0);
      return {};
    }
    auto read = glpi.read(fmt::format("/Ticket/{}", found->front().id));
    EXPECT_TRUE(read) << read.error();
    return read && read->is_object() ? read->as_object() : json::object{};
  }

  glpiSettings settings_;
  std::string binary_;
  std::string tag_;
};

TEST_F(routing, everyMemberSetShowsOnTheNewTicket) {
  auto admin = view();
  ASSERT_TRUE(admin);
  const auto entity = admin->createItem("Entity", {{"name", tag_ + "-ops"}, {"entities_id", 0}});
  const auto category = admin->createItem(
      "ITILCategory", {{"name", tag_ + "-cat"}, {"entities_id", 0}, {"is_recursive", 1}});
  const auto group = admin->createItem(
      "Group", {{"name", tag_ + "-oncall"}, {"entities_id", 0}, {"is_recursive", 1}});
  const auto source = admin->createItem("RequestType", {{"name", tag_ + "-src"}});
  ASSERT_TRUE(entity && category && group && source);

  const std::string monitor = tag_ + "-routed";
  const auto [status, log] =
      down(monitor, {fmt::format("GLPI_ENTITY_ID={}", *entity),
                     fmt::format("GLPI_CATEGORY_ID={}", *category), "GLPI_URGENCY=4",
                     "GLPI_IMPACT=5", fmt::format("GLPI_REQUESTER_USER_ID={}", normalUser),
                     fmt::format("GLPI_ASSIGN_USER_ID={}", techUser),
                     fmt::format("GLPI_ASSIGN_GROUP_ID={}", *group),
                     fmt::format("GLPI_REQUEST_TYPE_ID={}", *source)});
  EXPECT_EQ(status, 200) << testing::PrintToString(log);

  // A session opened before the entity existed does not see into it.
  auto glpi = view();
  ASSERT_TRUE(glpi);
  const json::object ticket = ticketOf(*glpi, monitor);
  ASSERT_FALSE(ticket.empty());
  EXPECT_EQ(numberOf(ticket.at("entities_id")), *entity);
  EXPECT_EQ(numberOf(ticket.at("itilcategories_id")), *category);
  EXPECT_EQ(numberOf(ticket.at("urgency")), 4);
  EXPECT_EQ(numberOf(ticket.at("impact")), 5);
  EXPECT_EQ(numberOf(ticket.at("requesttypes_id")), *source);
  const std::int64_t id = numberOf(ticket.at("id"));
  using actor = std::pair<std::int64_t, std::int64_t>;
  EXPECT_EQ(actors(*glpi, id, "Ticket_User", "users_id"),
            (std::set<actor>{{normalUser, 1}, {techUser, 2}}));
  EXPECT_EQ(actors(*glpi, id, "Group_Ticket", "groups_id"), (std::set<actor>{{*group, 2}}));
}

// What the guide says GLPI does with an id that does not exist.
TEST_F(routing, idsThatDoNotExist) {
  const auto [refusedStatus, refusedLog] =
      down(tag_ + "-noentity", {fmt::format("GLPI_ENTITY_ID={}", missing)});
  EXPECT_EQ(refusedStatus, 502);
  EXPECT_EQ(refusedLog, std::vector<std::string>{"ticket create failed: POST /Ticket: HTTP 400 "
                                                 "ERROR_GLPI_ADD: You don't have permission to "
                                                 "perform this action."});

  const std::string kept = tag_ + "-nocategory";
  EXPECT_EQ(down(kept, {fmt::format("GLPI_CATEGORY_ID={}", missing),
                        fmt::format("GLPI_REQUEST_TYPE_ID={}", missing)})
                .first,
            200);
  const std::string dropped = tag_ + "-nousers";
  EXPECT_EQ(down(dropped, {fmt::format("GLPI_REQUESTER_USER_ID={}", missing),
                           fmt::format("GLPI_ASSIGN_USER_ID={}", missing),
                           fmt::format("GLPI_ASSIGN_GROUP_ID={}", missing)})
                .first,
            200);

  auto glpi = view();
  ASSERT_TRUE(glpi);
  const json::object withCategory = ticketOf(*glpi, kept);
  ASSERT_FALSE(withCategory.empty());
  EXPECT_EQ(numberOf(withCategory.at("itilcategories_id")), missing) << "stored as it is";
  EXPECT_EQ(numberOf(withCategory.at("requesttypes_id")), missing) << "stored as it is";
  const json::object withoutActors = ticketOf(*glpi, dropped);
  ASSERT_FALSE(withoutActors.empty());
  const std::int64_t id = numberOf(withoutActors.at("id"));
  EXPECT_TRUE(actors(*glpi, id, "Ticket_User", "users_id").empty()) << "dropped silently";
  EXPECT_TRUE(actors(*glpi, id, "Group_Ticket", "groups_id").empty()) << "dropped silently";
}

}  // namespace
}  // namespace tarnwick::realglpi
