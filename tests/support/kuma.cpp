#include "tests/support/kuma.hpp"

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace tarnwick::testsupport {

namespace json = boost::json;

std::string webhook(std::string_view monitor, std::int64_t status) {
  return webhookAt(monitor, status, eventTime);
}

std::string webhookAt(std::string_view monitor, std::int64_t status, std::string_view time) {
  const json::object body{
      {"monitor",
       json::object{{"name", monitor}, {"url", "https://example.org/health"}, {"type", "http"}}},
      {"heartbeat", json::object{{"status", status}, {"time", time}, {"msg", "checked"}}},
      {"msg", fmt::format("[{}] status {}", monitor, status)}};
  return json::serialize(body);
}

std::string webhook(std::string_view monitor, std::int64_t status,
                    const std::vector<std::pair<std::string, std::string>>& tags) {
  json::array list;
  for (const auto& [name, value] : tags) {
    list.push_back(json::object{{"name", name}, {"value", value}, {"color", "#059669"}});
  }
  // Starts from the untagged overload's body, so the two differ in nothing but the tags.
  json::value body = json::parse(webhook(monitor, status));
  body.as_object()["monitor"].as_object()["tags"] = std::move(list);
  return json::serialize(body);
}

std::string testNotification() {
  return R"({"heartbeat":null,"monitor":null,"msg":"My Webhook Alert (1) Testing"})";
}

std::vector<std::string> monitorNames(std::size_t count, std::size_t from) {
  std::vector<std::string> out;
  // Four digits keep text order equal to number order up to m9999; count 2 from 3 gives "m0003"
  // and "m0004".
  for (std::size_t i = from; i < from + count; ++i) out.push_back(fmt::format("m{:04}", i));
  return out;
}

std::string fixture(std::string_view name) {
  // Binary mode keeps the bytes as stored. A file that cannot be opened gives an empty string.
  std::ifstream in(std::string(TARNWICK_FIXTURES) + "/kuma/" + std::string(name), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string recoveryNote(std::string_view monitor, std::string_view time) {
  return fmt::format(
      "RECOVERY: monitor {} back UP at {}. Ticket auto-closing as solved with recovery evidence.",
      monitor, time);
}

}  // namespace tarnwick::testsupport
