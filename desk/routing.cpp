#include "desk/routing.hpp"

#include <charconv>
#include <limits>

#include <fmt/format.h>

namespace tarnwick {

namespace {

constexpr std::int64_t anyID = std::numeric_limits<std::int64_t>::max();

// GLPI's urgency and impact run from 1 (very low) to 5 (very high); entity 0 is the root.
constexpr routingField fields[] = {
    {"entity", "GLPI_ENTITY_ID", "entities_id", 0, anyID, "Entity"},
    {"category", "GLPI_CATEGORY_ID", "itilcategories_id", 1, anyID, "ITILCategory"},
    {"urgency", "GLPI_URGENCY", "urgency", 1, 5, ""},
    {"impact", "GLPI_IMPACT", "impact", 1, 5, ""},
    {"requester", "GLPI_REQUESTER_USER_ID", "_users_id_requester", 1, anyID, "User"},
    {"user", "GLPI_ASSIGN_USER_ID", "_users_id_assign", 1, anyID, "User"},
    {"group", "GLPI_ASSIGN_GROUP_ID", "_groups_id_assign", 1, anyID, "Group"},
    {"observer_group", "GLPI_OBSERVER_GROUP_ID", "_groups_id_observer", 1, anyID, "Group"},
    {"request_type", "GLPI_REQUEST_TYPE_ID", "requesttypes_id", 1, anyID, "RequestType"},
};

}  // namespace

std::span<const routingField> routingFields() {
  return fields;
}

const routingField* routingFieldKeyed(std::string_view key) {
  for (const routingField& f : fields)
    if (f.key == key) return &f;
  return nullptr;
}

const routingField* routingFieldOfMember(std::string_view member) {
  for (const routingField& f : fields)
    if (f.member == member) return &f;
  return nullptr;
}

std::optional<std::int64_t> routingValue(const routingField& field, std::string_view text) {
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  if (n < field.least || n > field.most) return std::nullopt;
  return n;
}

std::string routingRange(const routingField& field) {
  if (field.most == anyID) return fmt::format("a whole number of {} or more", field.least);
  return fmt::format("{} to {}", field.least, field.most);
}

}  // namespace tarnwick
