#pragma once
// Every setting tarnwick takes, read from the environment and checked in one place at start-up.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/record.hpp"
#include "desk/rules.hpp"

namespace tarnwick {

struct glpiSettings {
  std::string url;        // GLPI_URL, verbatim
  std::string appToken;   // GLPI_APP_TOKEN
  std::string userToken;  // GLPI_USER_TOKEN
  bool insecure = false;  // GLPI_INSECURE=1 exactly
};

// GLPI takes one session's requests one at a time; different sessions' requests run side by
// side on its PHP workers.
inline constexpr std::size_t defaultGlpiSessions = 4;
inline constexpr std::size_t mostGlpiSessions = 16;

struct settings {
  std::string listen = ":8080";  // BRIDGE_LISTEN
  std::string metricsListen;     // BRIDGE_METRICS_LISTEN; empty: no such listener
  std::string webhookToken;      // BRIDGE_WEBHOOK_TOKEN; empty: no check
  std::string statusURL;         // BRIDGE_STATUS_URL, named in every ticket
  std::string state;             // BRIDGE_STATE; empty: records in memory only
  retryPolicy retries;           // BRIDGE_RETRY_FOR (default 24h with a state, else none) and
                                 // BRIDGE_WRITE_SETTLE (default 30s)
  // BRIDGE_STATE_PASSWORD_FILE: the file holding a mariadb:// state's password
  std::string statePasswordFile;
  glpiSettings glpi;
  std::string rulesFile;  // BRIDGE_RULES; empty: none
  // The routing variables (GLPI_ENTITY_ID, GLPI_CATEGORY_ID, ...) as the defaults, the rules
  // file's rules and texts, and the status page they name.
  ticketRules rules = ticketRules::builtIn({}, std::string(defaultStatusURL));
  // BRIDGE_GLPI_SESSIONS: how many GLPI sessions the workers use at once, one worker each.
  std::size_t glpiSessions = defaultGlpiSessions;
  upAction onUp = upAction::solve;       // BRIDGE_ON_UP
  std::chrono::seconds reopenWithin{0};  // BRIDGE_REOPEN_WITHIN; 0: a down never reopens

  // An environment variable's value; nothing when it is unset.
  using lookup = std::function<std::optional<std::string>(const char*)>;
  static lookup processEnvironment();

  // The error is one line naming the first setting that is wrong.
  static std::expected<settings, std::string> read(const lookup& env = processEnvironment());
};

// "90s", "30m", "1h", "1h30m" or "0", for the setting named; at most a year.
std::expected<std::chrono::seconds, std::string> parseDuration(std::string_view setting,
                                                               std::string_view text);
// BRIDGE_RETRY_FOR's: "0" turns retries off.
std::expected<std::chrono::seconds, std::string> parseRetryFor(std::string_view text);

// With a state file, failed work is tried again for this long unless BRIDGE_RETRY_FOR says
// otherwise.
inline constexpr std::string_view retryForWithState = "24h";

}  // namespace tarnwick
