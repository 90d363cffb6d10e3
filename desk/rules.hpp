#pragma once
// Routing rules and texts: what a down's ticket is (its title, text and routing) and what a
// recovery note says, worked out from the event alone. The first rule whose matchers all hold
// decides; the routing environment variables are the defaults under every rule, and the texts
// of `defaults:` (or today's) under every rule that gives none. Nothing here talks to GLPI or
// logs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.hpp"
#include "desk/routing.hpp"
#include "desk/templates.hpp"
#include "kuma/kumaevent.hpp"

namespace tarnwick {

// What a rule asks of a monitor; every matcher given must hold, and a rule without any holds
// for every monitor.
struct ruleMatch {
  std::optional<std::string> tag{};       // the name of a tag the monitor has
  std::optional<std::string> tagValue{};  // ... with this value; nothing: any value
  std::optional<std::string> name{};   // a glob on the monitor's name: * any text, ? one character
  std::optional<std::string> group{};  // the start of the monitor's group path
  std::optional<std::string> type{};   // Kuma's monitor type

  bool holds(const kumaWebhook& event) const;
};

// A routing field set by a rule: an id or level, or the monitor's tag that gives one.
struct ruleValue {
  const routingField* field = nullptr;
  std::int64_t value = 0;
  std::string fromTag;  // not empty: the tag named takes the value
};

struct ticketTexts {
  std::optional<ticketTemplate> title;
  std::optional<ticketTemplate> text;
  std::optional<ticketTemplate> note;
};

struct routingRule {
  std::string label;  // how the log and `tarnwick check` name it: "rule 2 (line 7)"
  ruleMatch match;
  std::vector<ruleValue> set;
  ticketTexts texts;
};

// What a down's ticket is.
struct ticketPlan {
  std::string title;  // fitted to what every GLPI release stores whole
  std::string text;
  ticketRouting routing;
  const routingRule* rule = nullptr;  // the rule that decided; nothing: no rule held
  // Tags a rule names for a value that the monitor lacks or that are not valid for the field,
  // one line each: the default applied; and texts cut to fit what a text may be.
  std::vector<std::string> problems;
};

// A recovery note, and a line for each thing the log should know of it.
struct ticketNote {
  std::string text;
  std::vector<std::string> problems;
};

struct ticketRules {
  ticketRouting defaults;  // the environment's
  ticketTemplate title;
  ticketTemplate text;
  ticketTemplate note;
  std::string statusURL;  // named in the texts
  std::vector<routingRule> rules;

  // Today's texts and no rule; `note` is the default note for what a recovery does.
  static ticketRules builtIn(ticketRouting defaults, std::string statusURL,
                             std::string_view note = defaultSolveNote);

  const routingRule* ruleFor(const kumaWebhook& event) const;
  ticketPlan plan(const kumaWebhook& down) const;
  // The title of the monitor's ticket, as a down would make it: what a recovery looks for.
  std::string titleFor(const kumaWebhook& event) const;
  ticketNote noteFor(const kumaWebhook& up, const std::optional<outageStart>& outage) const;
};

// Whether `text` matches the glob: * any run of characters, ? one character; all else itself.
bool globMatches(std::string_view glob, std::string_view text);

// What a recovery does to the ticket of the outage it ended (BRIDGE_ON_UP).
enum class upAction {
  solve,    // a recovery note, then the ticket solved
  note,     // the note only: the ticket stays open for a person
  nothing,  // GLPI is left as it is
};

}  // namespace tarnwick
