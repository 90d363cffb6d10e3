/*
 * Fills the fixed text of a new ticket from an event and the status page's address. Values go in
 * as they are, so an empty URL still leaves its "URL:" line.
 */
#include "cmd/bridge/tickettext.hpp"

#include <fmt/format.h>

namespace tarnwick {

std::string ticketText(const kumaWebhook& e, std::string_view statusURL) {
  return fmt::format(
      "Automated incident from tarnwick (#824).\n"
      "Monitor: {} (type {})\n"
      "URL: {}\n"
      "Status code: {}\n"
      "Message: {}\n"
      "At: {}\n"
      "\n"
      "Source: {} \u2014 work this incident per the incidents-first mandate; see Redmine project "
      "\"Incident Response\".",
      e.Monitor.Name, e.Monitor.Type, e.Monitor.URL, e.Heartbeat.Status, e.Msg, e.Heartbeat.Time,
      statusURL);
}

}  // namespace tarnwick
