#pragma once
// The texts tarnwick writes into GLPI, as Mustache templates over an event's fields: a ticket's
// title and text, and the recovery note. They render plain text: GLPI encodes what it stores
// itself, and the title must stay the monitor's name as Kuma sent it.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/record.hpp"
#include "kuma/kumaevent.hpp"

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

// What a template may be, so that what each rendering costs is known at start-up: Mustache keeps
// a copy of each section's text for every section around it, and parses the whole template for
// each rendering.
inline constexpr std::size_t largestTemplate = 64 << 10;
inline constexpr int deepestSections = 32;
// The most any rendering writes, whatever the event: an event's fields fill a webhook body of up
// to 1 MiB, and a template may write each of them many times.
inline constexpr std::size_t largestRenderedText = 1 << 20;

struct renderedText {
  std::string text;
  // Set when the event's fields would have made the text longer than largestRenderedText: each
  // longer field was cut to this many bytes (its end marked) and the shorter ones kept whole.
  std::optional<std::size_t> fieldsCutTo;
};

class ticketTemplate {
 public:
  // The error names what is wrong: a syntax error, a field that does not exist or that the kind
  // may not name, a partial or a change of delimiters, a template too long or nested too deep.
  static std::expected<ticketTemplate, std::string> compile(std::string source, textKind kind);

  // Never longer than largestRenderedText.
  renderedText render(const textFields& fields) const;
  const std::string& source() const { return source_; }

  // The fields the template writes, each with the number of times it may write it.
  using writtenFields = std::vector<std::pair<std::string, std::size_t>>;

 private:
  ticketTemplate(std::string source, writtenFields written)
      : source_(std::move(source)), written_(std::move(written)) {}
  std::string source_;
  writtenFields written_;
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
