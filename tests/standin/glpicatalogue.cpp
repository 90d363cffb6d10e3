/*
 * Keeps one table in memory for each item type, and one description of its columns that the rest
 * of the code reads to build, check and send items. A new item starts as a full row of defaults,
 * takes the caller's fields once they pass the checks, then gets its path, level, dates and id.
 * Text is converted on the way in by the release's stored() and on the way out by its returned(),
 * so the tables hold stored text in between. Nothing here takes a lock, so callers must serialise
 * access themselves.
 */
#include "tests/standin/glpicatalogue.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "tests/standin/formquery.hpp"

namespace tarnwick::standin {

namespace {

namespace json = boost::json;

using column = std::pair<std::string, itemValue>;  // a name and what a new item gets

// Describes one item type. The first value of a column does two jobs: it is the default of a new
// item, and its kind (number or not) decides what fits() lets a caller put there. Changing a
// default from 0 to null therefore also changes which input is accepted.
struct itemKind {
  catalogueType type;
  std::string_view name;  // as the API names it
  // The column naming the parent a "completename" starts from; empty for a flat list.
  std::string_view parentColumn;
  std::vector<column> columns;  // "id" first, then GLPI's order
};

// The rows must stand in the order of the catalogueType enumerators, because kindOf() uses the
// enumerator as an index. A new type needs its row at the matching place here and one more slot in
// both arrays of the catalogue class.
const std::vector<itemKind>& kinds() {
  static const std::vector<itemKind> all = {
      {catalogueType::entity,
       "Entity",
       "entities_id",
       {{"id", 0},
        {"name", ""},
        {"entities_id", 0},
        {"completename", ""},
        {"comment", nullptr},
        {"level", 1},
        {"date_mod", nullptr},
        {"date_creation", nullptr}}},
      {catalogueType::category,
       "ITILCategory",
       "itilcategories_id",
       {{"id", 0},
        {"entities_id", 0},
        {"is_recursive", 0},
        {"itilcategories_id", 0},
        {"name", ""},
        {"completename", ""},
        {"comment", nullptr},
        {"level", 1},
        {"knowbaseitemcategories_id", 0},
        {"users_id", 0},
        {"groups_id", 0},
        {"code", ""},
        {"is_helpdeskvisible", 1},
        {"tickettemplates_id_incident", 0},
        {"tickettemplates_id_demand", 0},
        {"changetemplates_id", 0},
        {"problemtemplates_id", 0},
        {"is_incident", 1},
        {"is_request", 1},
        {"is_problem", 1},
        {"is_change", 1},
        {"date_mod", nullptr},
        {"date_creation", nullptr}}},
      {catalogueType::user,
       "User",
       "",
       {{"id", 0},
        {"name", ""},
        {"realname", nullptr},
        {"firstname", nullptr},
        {"is_active", 1},
        {"comment", nullptr},
        {"authtype", 1},
        {"date_mod", nullptr},
        {"is_deleted", 0},
        {"profiles_id", 0},
        {"entities_id", 0},
        {"date_creation", nullptr},
        {"groups_id", 0}}},
      {catalogueType::group,
       "Group",
       "groups_id",
       {{"id", 0},
        {"entities_id", 0},
        {"is_recursive", 0},
        {"name", ""},
        {"comment", nullptr},
        {"date_mod", nullptr},
        {"groups_id", 0},
        {"completename", ""},
        {"level", 1},
        {"is_requester", 1},
        {"is_watcher", 1},
        {"is_assign", 1},
        {"is_task", 1},
        {"is_notify", 1},
        {"is_itemgroup", 1},
        {"is_usergroup", 1},
        {"is_manager", 1},
        {"date_creation", nullptr}}},
      {catalogueType::requestType,
       "RequestType",
       "",
       {{"id", 0},
        {"name", ""},
        {"is_helpdesk_default", 0},
        {"is_followup_default", 0},
        {"is_mail_default", 0},
        {"is_mailfollowup_default", 0},
        {"is_active", 1},
        {"is_ticketheader", 1},
        {"is_itilfollowup", 1},
        {"comment", nullptr},
        {"date_mod", nullptr},
        {"date_creation", nullptr}}},
  };
  return all;
}

const itemKind& kindOf(catalogueType type) {
  return kinds()[static_cast<std::size_t>(type)];
}

// GLPI works these out itself; an input naming them is not what a person can set.
bool derived(std::string_view name) {
  return name == "id" || name == "completename" || name == "level" || name == "date_mod" ||
         name == "date_creation";
}

// A column whose new value is a number takes only numbers; any other takes text or null.
bool fits(const itemValue& initial, const itemValue& given) {
  // For example, is_active starts at 1, so both the text "1" and null are refused, while comment
  // starts as null and takes text or null but not 5.
  if (std::holds_alternative<std::int64_t>(initial)) {
    return std::holds_alternative<std::int64_t>(given);
  }
  return !std::holds_alternative<std::int64_t>(given);
}

// Gives every column of the type a value, so a later lookup that misses means the type has no such
// column.
itemFields fresh(catalogueType type) {
  itemFields out;
  for (const auto& [name, initial] : kindOf(type).columns) out.emplace(name, initial);
  return out;
}

// A missing column, a null and a text all read as 0. The root's null entities_id therefore looks
// the same as parent 0; number() is the one that tells them apart.
std::int64_t numberIn(const itemFields& item, std::string_view name) {
  const auto found = item.find(name);
  if (found == item.end()) return 0;
  const auto* value = std::get_if<std::int64_t>(&found->second);
  return value != nullptr ? *value : 0;
}

std::string textIn(const itemFields& item, std::string_view name) {
  const auto found = item.find(name);
  if (found == item.end()) return {};
  const auto* value = std::get_if<std::string>(&found->second);
  return value != nullptr ? *value : std::string();
}

std::size_t slot(catalogueType type) {
  return static_cast<std::size_t>(type);
}

}  // namespace

// Returns nothing for a name outside the table. "user" and "USER" both find User.
std::optional<catalogueType> catalogueTypeOf(std::string_view name) {
  for (const itemKind& kind : kinds()) {
    if (caselessEqual(name, kind.name)) return kind.type;
  }
  return std::nullopt;
}

catalogue::catalogue() {
  // Writes straight into the tables, without the checks of add() and without stored(), and leaves
  // both dates null. Each call sets the next id to one past its own, so the ids of a type must be
  // seeded in ascending order: after users 2 to 6 the next user gets 7.
  const auto seed = [this](catalogueType type, std::int64_t id,
                           std::vector<std::pair<std::string, itemValue>> values) {
    itemFields item = fresh(type);
    item["id"] = id;
    for (auto& [name, value] : values) item[name] = std::move(value);
    items_[slot(type)].emplace(id, std::move(item));
    nextId_[slot(type)] = id + 1;
  };
  // The root has no parent: GLPI sends its entities_id as null.
  seed(catalogueType::entity, 0,
       {{"name", "Root entity"}, {"entities_id", nullptr}, {"completename", "Root entity"}});
  seed(catalogueType::user, 2, {{"name", "glpi"}});
  seed(catalogueType::user, 3, {{"name", "post-only"}});
  seed(catalogueType::user, 4, {{"name", "tech"}});
  seed(catalogueType::user, 5, {{"name", "normal"}});
  seed(catalogueType::user, systemUserId, {{"name", "glpi-system"}, {"realname", "Support"}});
  seed(catalogueType::requestType, 1,
       {{"name", "Helpdesk"}, {"is_helpdesk_default", 1}, {"is_followup_default", 1}});
  seed(catalogueType::requestType, 2,
       {{"name", "E-Mail"}, {"is_mail_default", 1}, {"is_mailfollowup_default", 1}});
  seed(catalogueType::requestType, 3, {{"name", "Phone"}});
  seed(catalogueType::requestType, 4, {{"name", "Direct"}});
  seed(catalogueType::requestType, 5, {{"name", "Written"}});
  seed(catalogueType::requestType, 6, {{"name", "Other"}});
  // Ids count from 1 in tables a fresh install leaves empty.
  nextId_[slot(catalogueType::category)] = 1;
  nextId_[slot(catalogueType::group)] = 1;
}

std::expected<std::int64_t, std::string> catalogue::add(const glpiRelease& glpi, catalogueType type,
                                                        const itemFields& fields,
                                                        const std::string& now) {
  const itemKind& kind = kindOf(type);
  itemFields item = fresh(type);
  for (const auto& [name, value] : fields) {
    const auto known = item.find(name);
    // The item still holds just the type's own columns here, so this one lookup also catches
    // misspelt names and columns of another type.
    if (known == item.end() || derived(name)) {
      return std::unexpected("the stand-in keeps no settable column " + name + " for " +
                             std::string(kind.name));
    }
    if (!fits(known->second, value)) {
      return std::unexpected("column " + name + " of " + std::string(kind.name) +
                             (std::holds_alternative<std::int64_t>(known->second)
                                  ? " takes a number"
                                  : " takes text or null"));
    }
    // Only text goes through stored(); numbers and nulls are kept as given.
    const auto* text = std::get_if<std::string>(&value);
    known->second = text != nullptr ? itemValue(glpi.stored(*text)) : value;
  }
  // For an entity this column is the parent, so a missing parent is already refused here. Types
  // without the column, such as RequestType, skip the check. When the caller leaves it out it is
  // 0, the root, which the constructor puts in place.
  if (item.contains("entities_id") && !find(catalogueType::entity, numberIn(item, "entities_id"))) {
    return std::unexpected("there is no entity " + std::to_string(numberIn(item, "entities_id")));
  }
  const std::string name = textIn(item, "name");
  if (!kind.parentColumn.empty()) {
    const std::int64_t parentId = numberIn(item, kind.parentColumn);
    // Entities all hang from the root; a category or group with parent 0 starts a tree.
    const itemFields* parent =
        type == catalogueType::entity || parentId != 0 ? find(type, parentId) : nullptr;
    // A category or group with parent 0 has no parent item and passes, while one that names parent
    // 9 when there is no 9 is refused.
    if (parent == nullptr && parentId != 0) {
      return std::unexpected("there is no " + std::string(kind.name) + " " +
                             std::to_string(parentId) + " to put it under");
    }
    // Both halves are stored text, so the path can be returned as a whole like any other column.
    // Under the root, at level 1, an entity "Paris" becomes "Root entity > Paris" at level 2. The
    // path is built once from the parent as it is now.
    item["completename"] =
        parent != nullptr ? textIn(*parent, "completename") + " > " + name : name;
    item["level"] = parent != nullptr ? numberIn(*parent, "level") + 1 : 1;
  }
  item["date_mod"] = now;
  item["date_creation"] = now;
  // Taken only after all the checks, so a refused item uses up no id and the ids of a type stay
  // without gaps.
  const std::int64_t id = nextId_[slot(type)]++;
  item["id"] = id;
  items_[slot(type)].emplace(id, std::move(item));
  return id;
}

// The pointer leads into the table itself. Adding more items does not move it, but it must not
// outlive the catalogue.
const itemFields* catalogue::find(catalogueType type, std::int64_t id) const {
  const auto& table = items_[slot(type)];
  const auto found = table.find(id);
  return found != table.end() ? &found->second : nullptr;
}

// Counts the root too, so a fresh catalogue gives 1. With two entities added it is 3 and the ids
// are 0 to 2, so a count taken earlier tells which ids existed at that moment.
std::int64_t catalogue::entityCount() const {
  return static_cast<std::int64_t>(items_[slot(catalogueType::entity)].size());
}

std::optional<std::int64_t> catalogue::number(catalogueType type, std::int64_t id,
                                              std::string_view column) const {
  const itemFields* item = find(type, id);
  // No such item, no such column, a null and a text all give nothing, so a result of 0 is a 0 that
  // is really stored.
  if (item == nullptr) return std::nullopt;
  const auto found = item->find(column);
  if (found == item->end()) return std::nullopt;
  const auto* value = std::get_if<std::int64_t>(&found->second);
  return value != nullptr ? std::optional<std::int64_t>(*value) : std::nullopt;
}

std::optional<std::string> catalogue::completeName(catalogueType type, std::int64_t id) const {
  const itemFields* item = find(type, id);
  if (item == nullptr) return std::nullopt;
  // For a type without this column, such as User, an existing item gives an empty string rather
  // than nothing.
  return textIn(*item, "completename");
}

json::object itemJson(const glpiRelease& glpi, catalogueType type, const itemFields& item) {
  json::object out;
  // Walks the type's columns rather than the item, because the JSON object keeps the order of
  // insertion and that order has to be GLPI's. A column the item lacks is sent with its default,
  // and a field outside the list is not sent.
  for (const auto& [name, initial] : kindOf(type).columns) {
    const auto found = item.find(name);
    const itemValue& value = found != item.end() ? found->second : initial;
    if (const auto* number = std::get_if<std::int64_t>(&value)) {
      out[name] = *number;
    } else if (const auto* text = std::get_if<std::string>(&value)) {
      out[name] = glpi.returned(*text);
    } else {
      out[name] = nullptr;
    }
  }
  return out;
}

}  // namespace tarnwick::standin
