#include "cmd/tarnwick/settings.hpp"

#include <charconv>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "desk/rulesfile.hpp"
#include "lib/log.hpp"
#include "stores/statesetting.hpp"

namespace tarnwick {

namespace {

std::expected<ticketRouting, std::string> readRouting(const settings::lookup& env) {
  ticketRouting routing;
  for (const routingField& f : routingFields()) {
    const std::string variable(f.variable);
    const auto set = env(variable.c_str());
    if (!set || set->empty()) continue;
    const auto n = routingValue(f, *set);
    if (!n) {
      return std::unexpected(
          fmt::format("{}: \"{}\" is not {}", f.variable, log::value(*set), routingRange(f)));
    }
    routing.members.emplace_back(f.member, *n);
  }
  return routing;
}

std::expected<upAction, std::string> readOnUp(const std::string& text) {
  if (text.empty() || text == "solve") return upAction::solve;
  if (text == "note") return upAction::note;
  if (text == "nothing") return upAction::nothing;
  return std::unexpected(
      fmt::format("BRIDGE_ON_UP: \"{}\" is not solve, note or nothing", log::value(text)));
}

std::expected<std::size_t, std::string> readSessions(const std::string& text) {
  if (text.empty()) return defaultGlpiSessions;
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 1 || n > mostGlpiSessions) {
    return std::unexpected(fmt::format("BRIDGE_GLPI_SESSIONS: \"{}\" is not 1 to {}",
                                       log::value(text), mostGlpiSessions));
  }
  return n;
}

}  // namespace

std::expected<std::chrono::seconds, std::string> parseRetryFor(std::string_view text) {
  return parseDuration("BRIDGE_RETRY_FOR", text);
}

std::expected<std::chrono::seconds, std::string> parseDuration(std::string_view setting,
                                                               std::string_view text) {
  const auto invalid = [&] {
    return std::unexpected(fmt::format("{}: invalid duration \"{}\" (write e.g. 30m, 1h or 0)",
                                       setting, log::value(text)));
  };
  if (text.empty() || text == "0") return std::chrono::seconds(0);
  std::chrono::seconds total{0};
  std::string_view rest = text;
  while (!rest.empty()) {
    std::int64_t amount = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), amount);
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
    if (amount < 0 || amount > aYear / unit) return invalid();
    total += std::chrono::seconds(amount * unit);
    if (total.count() > aYear) return invalid();
  }
  return total;
}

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
  // `tarnwick check` opens no store, but a mistyped URL is refused for it too.
  if (auto state = stateSettingOf(s.state); !state) return std::unexpected(state.error());
  s.statePasswordFile = text("BRIDGE_STATE_PASSWORD_FILE");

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
  auto sessions = readSessions(text("BRIDGE_GLPI_SESSIONS"));
  if (!sessions) return std::unexpected(sessions.error());
  s.glpiSessions = *sessions;
  auto onUp = readOnUp(text("BRIDGE_ON_UP"));
  if (!onUp) return std::unexpected(onUp.error());
  s.onUp = *onUp;
  const auto reopen = parseDuration("BRIDGE_REOPEN_WITHIN", text("BRIDGE_REOPEN_WITHIN"));
  if (!reopen) return std::unexpected(reopen.error());
  s.reopenWithin = *reopen;

  auto routing = readRouting(env);
  if (!routing) return std::unexpected(routing.error());
  s.rules = ticketRules::builtIn(std::move(*routing), s.statusURL,
                                 s.onUp == upAction::note ? defaultOpenNote : defaultSolveNote);
  s.rulesFile = text("BRIDGE_RULES");
  if (!s.rulesFile.empty()) {
    if (auto read = readRulesFile(s.rulesFile, s.rules); !read) {
      return std::unexpected("BRIDGE_RULES " + read.error());
    }
  }
  return s;
}

}  // namespace tarnwick
