#include "cmd/bridge/settings.hpp"

#include <charconv>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "cmd/bridge/tickettext.hpp"
#include "lib/log.hpp"

namespace tarnwick {

namespace {

struct routingVariable {
  const char* name;
  const char* member;
  std::int64_t least;
  std::int64_t most;
};

constexpr std::int64_t anyID = std::numeric_limits<std::int64_t>::max();

// GLPI's urgency and impact run from 1 (very low) to 5 (very high); entity 0 is the root.
constexpr routingVariable routingVariables[] = {
    {"GLPI_ENTITY_ID", "entities_id", 0, anyID},
    {"GLPI_CATEGORY_ID", "itilcategories_id", 1, anyID},
    {"GLPI_URGENCY", "urgency", 1, 5},
    {"GLPI_IMPACT", "impact", 1, 5},
    {"GLPI_REQUESTER_USER_ID", "_users_id_requester", 1, anyID},
    {"GLPI_ASSIGN_USER_ID", "_users_id_assign", 1, anyID},
    {"GLPI_ASSIGN_GROUP_ID", "_groups_id_assign", 1, anyID},
    {"GLPI_REQUEST_TYPE_ID", "requesttypes_id", 1, anyID},
};

std::optional<std::int64_t> wholeNumber(std::string_view text) {
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.starts_with('+')) {
    return std::nullopt;
  }
  return n;
}

std::expected<ticketRouting, std::string> readRouting(const settings::lookup& env) {
  ticketRouting routing;
  for (const routingVariable& v : routingVariables) {
    const auto set = env(v.name);
    if (!set || set->empty()) continue;
    const auto n = wholeNumber(*set);
    if (!n || *n < v.least || *n > v.most) {
      const std::string range = v.most == anyID
                                    ? fmt::format("a whole number of {} or more", v.least)
                                    : fmt::format("{} to {}", v.least, v.most);
      return std::unexpected(fmt::format("{}: \"{}\" is not {}", v.name, log::value(*set), range));
    }
    routing.members.emplace_back(v.member, *n);
  }
  return routing;
}

}  // namespace

std::expected<std::chrono::seconds, std::string> parseRetryFor(std::string_view text) {
  return parseDuration("BRIDGE_RETRY_FOR", text);
}

// Adds up number and unit pairs: "1h30m" gives 3600 + 1800 = 5400 seconds. Units may come in any
// order and may repeat. `setting` only names the variable in the error.
std::expected<std::chrono::seconds, std::string> parseDuration(std::string_view setting,
                                                               std::string_view text) {
  const auto invalid = [&] {
    return std::unexpected(fmt::format("{}: invalid duration \"{}\" (write e.g. 30m, 1h or 0)",
                                       setting, log::value(text)));
  };
  // Only a bare "0" may go without a unit; the loop below refuses any other number that lacks one.
  if (text.empty() || text == "0") return std::chrono::seconds(0);
  std::chrono::seconds total{0};
  std::string_view rest = text;
  while (!rest.empty()) {
    std::int64_t amount = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), amount);
    // Stopping at the end of the text means the unit is missing, as in "90". Refusing that here
    // also ensures that rest.front() has a character to read.
    if (ec != std::errc() || end == rest.data() || end == rest.data() + rest.size()) {
      return invalid();
    }
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    std::int64_t unit = 0;
    switch (rest.front()) {
      case 's':
        unit = 1;
        break;
      case 'm':
        unit = 60;
        break;
      case 'h':
        unit = 3600;
        break;
      default:
        return invalid();
    }
    rest.remove_prefix(1);
    constexpr std::int64_t aYear = 366LL * 24 * 3600;
    // Dividing the limit instead of multiplying the amount avoids overflow. For hours the limit is
    // 31622400 / 3600 = 8784, so "8784h" passes and "8785h" does not.
    if (amount < 0 || amount > aYear / unit) return invalid();
    total += std::chrono::seconds(amount * unit);
    // The sum is held to the same limit, since parts that each pass could exceed it together.
    // Checking after every part also keeps the addition from overflowing.
    if (total.count() > aYear) return invalid();
  }
  return total;
}

// Keeps an unset variable (nothing) apart from one set to an empty text, which settings::read
// relies on for BRIDGE_RETRY_FOR.
settings::lookup settings::processEnvironment() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

std::expected<settings, std::string> settings::read(const lookup& env) {
  const auto text = [&](const char* name) { return env(name).value_or(""); };
  settings s;
  if (const std::string listen = text("BRIDGE_LISTEN"); !listen.empty()) s.listen = listen;
  s.metricsListen = text("BRIDGE_METRICS_LISTEN");
  s.webhookToken = text("BRIDGE_WEBHOOK_TOKEN");
  s.statusURL = text("BRIDGE_STATUS_URL");
  if (s.statusURL.empty()) s.statusURL = std::string(defaultStatusURL);
  s.state = text("BRIDGE_STATE");

  const auto retryFor = env("BRIDGE_RETRY_FOR");
  const std::string retryText =
      retryFor ? *retryFor : (s.state.empty() ? std::string() : std::string(retryForWithState));
  const auto duration = parseRetryFor(retryText);
  if (!duration) return std::unexpected(duration.error());
  s.retries.retryFor = *duration;
  s.retries.retryForText = retryText;
  if (const auto settle = env("BRIDGE_WRITE_SETTLE"); settle && !settle->empty()) {
    const auto settleFor = parseDuration("BRIDGE_WRITE_SETTLE", *settle);
    if (!settleFor) return std::unexpected(settleFor.error());
    s.retries.writeSettle = *settleFor;
  }

  s.glpi = glpiSettings{.url = text("GLPI_URL"),
                        .appToken = text("GLPI_APP_TOKEN"),
                        .userToken = text("GLPI_USER_TOKEN"),
                        .insecure = text("GLPI_INSECURE") == "1"};
  auto routing = readRouting(env);
  if (!routing) return std::unexpected(routing.error());
  s.routing = std::move(*routing);
  return s;
}

}  // namespace tarnwick
