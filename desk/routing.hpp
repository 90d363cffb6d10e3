#pragma once
// Where a new ticket goes: the routing fields GLPI takes on a ticket's creation, each with its
// environment variable (the default under every rule), its key in a rule's `set`, and what GLPI
// holds it as.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick {

// What a new ticket is sent with: GLPI input members, in the order of routingFields().
struct ticketRouting {
  std::vector<std::pair<std::string, std::int64_t>> members;  // GLPI input name -> id or level

  bool operator==(const ticketRouting&) const = default;
};

struct routingField {
  std::string_view key;       // in a rule's set: "entity"
  std::string_view variable;  // its default: "GLPI_ENTITY_ID"
  std::string_view member;    // GLPI's input member: "entities_id"
  std::int64_t least;
  std::int64_t most;
  // The GLPI item the id names, for `tarnwick check`; empty for a level (urgency, impact).
  std::string_view itemtype;
};

// In the order tickets carry them.
std::span<const routingField> routingFields();
const routingField* routingFieldKeyed(std::string_view key);
const routingField* routingFieldOfMember(std::string_view member);

// The field's value written as text, when it is one: a whole number in the field's range.
std::optional<std::int64_t> routingValue(const routingField& field, std::string_view text);
// What a value of the field must be: "a whole number of 1 or more", "1 to 5".
std::string routingRange(const routingField& field);

}  // namespace tarnwick
