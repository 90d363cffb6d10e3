#include "kuma/kumaevent.hpp"

#include <algorithm>

#include "lib/jsonread.hpp"

namespace tarnwick {

std::expected<kumaWebhook, std::string> decodeKumaWebhook(std::string_view body) {
  kumaWebhook w;
  const json::member monitor[] = {{"name", &w.Monitor.Name},
                                  {"url", &w.Monitor.URL},
                                  {"type", &w.Monitor.Type},
                                  {"hostname", json::lenientText{&w.Monitor.Hostname}},
                                  {"pathName", json::lenientText{&w.Monitor.PathName}},
                                  {"tags", json::textPairs{"name", "value", &w.Monitor.Tags}}};
  const json::member heartbeat[] = {
      {"status", &w.Heartbeat.Status},
      {"msg", &w.Heartbeat.Msg},
      {"time", &w.Heartbeat.Time},
      {"localDateTime", json::lenientText{&w.Heartbeat.LocalDateTime}},
      {"timezone", json::lenientText{&w.Heartbeat.Timezone}}};
  const json::member top[] = {{"monitor", json::members(monitor)},
                              {"heartbeat", json::members(heartbeat)},
                              {"msg", &w.Msg}};
  if (auto read = json::read(body, top); !read) return std::unexpected(read.error());
  return w;
}

namespace {

// A heartbeat time with its fraction made nine digits long, so that two such texts compare as
// the times do; nothing when the text is not a time Kuma writes.
std::optional<std::string> comparableTime(std::string_view time) {
  constexpr std::string_view shape = "dddd-dd-dd dd:dd:dd";
  if (time.size() < shape.size()) return std::nullopt;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? !digit(time[i]) : time[i] != shape[i]) return std::nullopt;
  }
  std::string out(time.substr(0, shape.size()));
  std::string_view fraction = time.substr(shape.size());
  if (!fraction.empty()) {
    if (fraction.front() != '.' || fraction.size() < 2 || fraction.size() > 10) return std::nullopt;
    fraction.remove_prefix(1);
    if (!std::ranges::all_of(fraction, digit)) return std::nullopt;
  }
  out += fraction;
  out.append(9 - fraction.size(), '0');
  return out;
}

}  // namespace

std::optional<std::strong_ordering> compareKumaTimes(std::string_view a, std::string_view b) {
  const auto first = comparableTime(a);
  const auto second = comparableTime(b);
  if (!first || !second) return std::nullopt;
  return *first <=> *second;
}

}  // namespace tarnwick
