#pragma once
// The texts tarnwick writes into GLPI, as Mustache templates over an event's fields: a ticket's
// title and text, and the recovery note. They render plain text: GLPI encodes what it stores
// itself, and the title must stay the monitor's name as Kuma sent it.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/bridge/record.hpp"
#include "cmd/bridge/webhook.hpp"

namespace tarnwick {

// What a template writes, which decides the fields it may name. A title is the ticket's
// identity, so it names only what stays the same from one event of a monitor to the next, and
// the monitor's name among them.
enum class textKind { title, text, note };

// The fields of one rendering: the event's, the status page's address, and for a note the
// outage's start and length.
struct textFields {
  const kumaWebhook* event = nullptr;
  std::string_view statusURL;
  const outageStart* outage = nullptr;  // a note's, when known
};

class ticketTemplate {
 public:
  // The error names what is wrong: a syntax error, a field that does not exist or that the kind
  // may not name, a partial or a change of delimiters.
  static std::expected<ticketTemplate, std::string> compile(std::string source, textKind kind);

  std::string render(const textFields& fields) const;
  const std::string& source() const { return source_; }

 private:
  explicit ticketTemplate(std::string source) : source_(std::move(source)) {}
  std::string source_;
};

// BRIDGE_STATUS_URL when it is not set.
inline constexpr std::string_view defaultStatusURL = "https://status.example.org";

// Today's texts, the defaults when no rule or `defaults:` gives one.
inline constexpr std::string_view defaultTitle = "[kuma] {{name}}";
inline constexpr std::string_view defaultText =
    "Automated incident from tarnwick (#824).\n"
    "Monitor: {{name}} (type {{type}})\n"
    "URL: {{url}}\n"
    "Status code: {{status}}\n"
    "Message: {{msg}}\n"
    "At: {{time}}\n"
    "\n"
    "Source: {{status_url}} \u2014 work this incident per the incidents-first mandate; see Redmine "
    "project \"Incident Response\".";
inline constexpr std::string_view defaultSolveNote =
    "RECOVERY: monitor {{name}} back UP at {{time}}. Ticket auto-closing as solved with recovery "
    "evidence.";
// When a recovery only notes (BRIDGE_ON_UP=note), the ticket stays open.
inline constexpr std::string_view defaultOpenNote =
    "RECOVERY: monitor {{name}} back UP at {{time}}. Ticket left open.";

// "1h2m3s", "4m0s", "12s": an outage's length as the note shows it.
std::string outageLength(std::chrono::seconds length);

}  // namespace tarnwick
