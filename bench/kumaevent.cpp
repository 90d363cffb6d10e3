/*
 * Turns a recorded webhook event into request bodies for other monitors. The fixture file is read
 * and parsed once, then each body is made from its own copy of the parsed value, so one fixture
 * serves many monitors unchanged. Failures travel up as error strings, and a batch stops at the
 * first one.
 */
#include "bench/kumaevent.hpp"

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "bench/loopback.hpp"
#include "bench/tool.hpp"

namespace tarnwick::bench {

namespace {

// Points into `in`, so writing through the result edits the event itself. Null covers both a
// missing key and a value of another type.
boost::json::object* objectAt(boost::json::object& in, std::string_view key) {
  boost::json::value* found = in.if_contains(key);
  return found ? found->if_object() : nullptr;
}

// The message names the monitor too ("[Customer Portal] [🔴 Down] ..."); keep the two in step.
void renameInMessage(boost::json::object& top, std::string_view from, std::string_view to) {
  boost::json::value* msg = top.if_contains("msg");
  // An empty `from` would be found at position 0 and put the new name in front of the text.
  if (!msg || !msg->is_string() || from.empty()) return;
  std::string text(msg->get_string());
  // Only the first occurrence changes. With from "Customer Portal" and to "m7", "[Customer Portal]
  // [Down]" matches at 1, 15 characters go, and "[m7] [Down]" is left.
  if (const auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
  *msg = text;
}

}  // namespace

std::expected<boost::json::value, std::string> readJsonFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot read {}", path));
  std::ostringstream text;
  text << in.rdbuf();
  boost::system::error_code ec;
  // The error_code overload reports bad syntax through `ec` instead of throwing, so it shares one
  // message with valid JSON that is no object.
  boost::json::value parsed = boost::json::parse(text.str(), ec);
  if (ec || !parsed.is_object()) return std::unexpected(fmt::format("{}: not a JSON object", path));
  return parsed;
}

std::expected<std::string, std::string> kumaBody(const boost::json::value& fixture,
                                                 std::string_view monitor,
                                                 std::optional<long long> id) {
  boost::json::value event = fixture;
  boost::json::object* top = event.if_object();
  boost::json::object* target = top ? objectAt(*top, "monitor") : nullptr;
  boost::json::object* beat = top ? objectAt(*top, "heartbeat") : nullptr;
  if (!target || !beat) return std::unexpected("the fixture has no monitor or heartbeat object");
  const boost::json::value* oldName = target->if_contains("name");
  // Must come before the name is overwritten: the old name is a view into that same value, and it
  // is what the message is searched for.
  if (oldName && oldName->is_string()) renameInMessage(*top, oldName->get_string(), monitor);
  (*target)["name"] = monitor;
  // Without an id, as `payload` calls it, both fields keep what the fixture holds.
  if (id) {
    (*target)["id"] = *id;
    (*beat)["monitorID"] = *id;
  }
  return boost::json::serialize(event);
}

std::expected<std::vector<std::string>, std::string> webhookRequests(
    const std::string& fixture, long long count,
    const std::function<std::string(long long)>& name) {
  const auto parsed = readJsonFile(fixture);
  if (!parsed) return std::unexpected(parsed.error());
  std::vector<std::string> requests;
  // `count` must not be negative, or the cast asks for a huge reservation.
  requests.reserve(static_cast<std::size_t>(count));
  for (long long i = 0; i < count; ++i) {
    auto body = kumaBody(*parsed, name(i), 1000 + i);
    if (!body) return std::unexpected(body.error());
    requests.push_back(httpRequest("POST", "/webhook", *body));
  }
  return requests;
}

std::expected<void, std::string> payload(const flags& given) {
  const auto fixture = given.text("fixture");
  const auto name = given.text("name");
  if (!fixture || !name) return std::unexpected(fixture ? name.error() : fixture.error());
  const auto parsed = readJsonFile(*fixture);
  if (!parsed) return std::unexpected(parsed.error());
  const auto body = kumaBody(*parsed, *name, std::nullopt);
  if (!body) return std::unexpected(body.error());
  // No newline is added, so stdout carries exactly the body.
  fmt::print("{}", *body);
  return {};
}

}  // namespace tarnwick::bench
