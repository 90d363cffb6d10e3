#pragma once
// The items a ticket names (entities, categories, users, groups, request types), kept as GLPI's
// tables keep them: what a fresh install holds, GLPI's defaults for a new one, and each item
// type's columns in the order GLPI sends them.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "tests/standin/glpirelease.hpp"
#include "tests/standin/glpistandin.hpp"

namespace tarnwick::standin {

enum class catalogueType { entity, category, user, group, requestType };

// From the item type the API names: PHP class names, which PHP looks up without regard to case.
std::optional<catalogueType> catalogueTypeOf(std::string_view name);

// The user whose token opens the stand-in's sessions: "glpi", a super-admin.
inline constexpr std::int64_t apiUserId = 2;
// GLPI's system_user, "glpi-system": the account GLPI's own jobs act as.
inline constexpr std::int64_t systemUserId = 6;

class catalogue {
 public:
  catalogue();  // what a fresh install holds

  // The new item's id, or why it cannot be made. Text is stored as the release stores it.
  std::expected<std::int64_t, std::string> add(const glpiRelease& glpi, catalogueType type,
                                               const itemFields& fields, const std::string& now);
  const itemFields* find(catalogueType type, std::int64_t id) const;
  // Entities get ids 0, 1, 2... in the order they are made and are never removed.
  std::int64_t entityCount() const;
  // A number column of an existing item; nothing for no such item or a null.
  std::optional<std::int64_t> number(catalogueType type, std::int64_t id,
                                     std::string_view column) const;
  // The stored "completename" (the path from the root, " > " between names), as search rows
  // show an entity or category; nothing for no such item.
  std::optional<std::string> completeName(catalogueType type, std::int64_t id) const;

 private:
  std::array<std::map<std::int64_t, itemFields>, 5> items_;
  std::array<std::int64_t, 5> nextId_{};
};

// The item as GET /Itemtype/N sends it: the columns the stand-in keeps, in GLPI's order, text
// as the release returns it. GLPI sends more columns than these.
boost::json::object itemJson(const glpiRelease& glpi, catalogueType type, const itemFields& item);

}  // namespace tarnwick::standin
