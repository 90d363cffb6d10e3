#pragma once
// The part of GLPI's search engine that ticket searches reach: criteria read from the query,
// the title/description LIKE test, the status keywords, and how links combine criteria.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tests/standin/formquery.hpp"
#include "tests/standin/glpirelease.hpp"
#include "tests/standin/glpistandin.hpp"

namespace tarnwick::standin {

struct criterion {
  std::string link;  // "AND", "OR", "AND NOT", "OR NOT"; anything else counts as AND
  std::string field;
  std::string searchtype;
  std::string value;
};

// criteria[i][field|searchtype|value|link] in the order the indexes first appear; the error is
// GLPI's message when a criterion lacks field, searchtype or value.
std::expected<std::vector<criterion>, std::string> criteriaOf(const formFields& query);

// What the stand-in cannot evaluate, or nothing: GLPI knows many more search options and
// search types, and answering them wrongly would be worse than saying so.
enum class criterionCheck { fine, badField, unsupported };
criterionCheck check(const criterion& c);

// What a "contains" value asks of a text column, as GLPI's makeTextSearchValue reads it.
struct textQuery {
  enum class kind { isNull, notEmpty, like };
  kind what = kind::like;
  std::string pattern;  // '%' is any run of characters; everything else, '_' too, is literal
};
textQuery textQueryOf(std::string_view value, const glpiRelease& glpi);

// SQL LIKE under a case-insensitive collation (ASCII letters only).
bool likeMatches(std::string_view pattern, std::string_view text);

// Whether a ticket, its text as that release stores it, is selected; criteria with an empty
// value are dropped, as GLPI drops them.
bool selects(const std::vector<criterion>& criteria, const ticket& stored, const glpiRelease& glpi);

}  // namespace tarnwick::standin
