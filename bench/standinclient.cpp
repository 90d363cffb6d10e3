#include "bench/standinclient.hpp"

#include <fmt/format.h>
#include <boost/json/parse.hpp>

namespace tarnwick::bench {

namespace {

std::expected<boost::json::value, std::string> getJson(connection& control,
                                                       std::string_view target) {
  auto answer = control.exchange(httpRequest("GET", target));
  if (!answer) return std::unexpected(answer.error());
  if (answer->status != 200) {
    return std::unexpected(fmt::format("GET {} answered {}", target, answer->status));
  }
  // With an error code passed in, malformed JSON is reported through ec instead of thrown.
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(answer->body, ec);
  if (ec) return std::unexpected(fmt::format("GET {}: {}", target, ec.message()));
  return parsed;
}

// Gives -1 when the key is absent or its value is not a signed 64-bit integer, so 5.0 or "5" also
// reads as -1.
long long numberIn(const boost::json::object& in, std::string_view key) {
  const boost::json::value* found = in.if_contains(key);
  return found && found->is_int64() ? found->get_int64() : -1;
}

}  // namespace

std::expected<standinStats, std::string> readStats(connection& control) {
  auto stats = getJson(control, "/_standin/stats");
  if (!stats) return std::unexpected(stats.error());
  const boost::json::object* fields = stats->if_object();
  if (!fields) return std::unexpected("stats: not an object");
  return standinStats{numberIn(*fields, "connections"), numberIn(*fields, "requests")};
}

std::expected<ticketTally, std::string> readTickets(connection& control) {
  auto tickets = getJson(control, "/_standin/tickets");
  if (!tickets) return std::unexpected(tickets.error());
  const boost::json::array* list = tickets->if_array();
  if (!list) return std::unexpected("tickets: not an array");
  ticketTally tally;
  // One entry that is not an object discards the whole tally.
  for (const boost::json::value& entry : *list) {
    const boost::json::object* t = entry.if_object();
    if (!t) return std::unexpected("tickets: an entry is not an object");
    ++tally.total;
    if (numberIn(*t, "status") == solvedStatus) ++tally.solved;
    const boost::json::value* notes = t->if_contains("followups");
    // Exactly one counts: a ticket with zero or two follow-ups adds to the total only.
    if (notes && notes->is_array() && notes->get_array().size() == 1) ++tally.withOneFollowup;
    const boost::json::value* name = t->if_contains("name");
    // Names form a set, so two tickets with the same name give total 2 but one name.
    if (name && name->is_string()) tally.names.emplace(name->get_string());
  }
  return tally;
}

std::expected<void, std::string> postControl(connection& control, std::string_view target) {
  auto answer = control.exchange(httpRequest("POST", target));
  if (!answer) return std::unexpected(answer.error());
  if (answer->status != 200) {
    return std::unexpected(fmt::format("POST {} answered {}", target, answer->status));
  }
  return {};
}

}  // namespace tarnwick::bench
