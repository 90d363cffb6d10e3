/*
 * Turns a search query into criteria and decides for one ticket at a time whether they select it.
 * criteriaOf groups the form fields by index, check says whether a criterion can be evaluated, and
 * selects joins the single answers by their links. Below selects, holds picks the test by field
 * and search type: a status keyword, an id comparison, or a query from textQueryOf that is run
 * over the text. Nothing here keeps state, and selects does not call check, so a caller that wants
 * unsupported criteria noticed has to call it first.
 */
#include "tests/standin/ticketsearch.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>

namespace tarnwick::standin {

namespace {

constexpr std::string_view fieldTitle = "1";
constexpr std::string_view fieldId = "2";
constexpr std::string_view fieldStatus = "12";
constexpr std::string_view fieldDescription = "21";

char folded(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// "criteria[3][value]" -> {"3", "value"}; nothing for any other name.
std::optional<std::pair<std::string, std::string>> criterionKey(std::string_view name) {
  constexpr std::string_view head = "criteria[";
  if (!name.starts_with(head)) return std::nullopt;
  name.remove_prefix(head.size());
  const std::size_t close = name.find("][");
  if (close == std::string_view::npos || !name.ends_with(']')) return std::nullopt;
  const std::string_view index = name.substr(0, close);
  // For "3][value]" close is 1 and the size 10, so the key starts at 3 and is 6 - 1 + 0 = "value"
  // without the final bracket. The closing ']' tested above lies behind the "][", which keeps the
  // length from going below zero.
  const std::string_view key = name.substr(close + 2, name.size() - close - 3);
  return std::pair{std::string(index), std::string(key)};
}

bool isEqualsType(std::string_view searchtype) {
  return searchtype == "equals" || searchtype == "notequals";
}

bool isContainsType(std::string_view searchtype) {
  return searchtype == "contains" || searchtype == "notcontains";
}

bool satisfies(const textQuery& query, std::string_view stored) {
  switch (query.what) {
    case textQuery::kind::isNull:
      return false;  // stored text is never NULL here
    case textQuery::kind::notEmpty:
      return !stored.empty();
    case textQuery::kind::like:
      return likeMatches(query.pattern, stored);
  }
  return false;
}

// GLPI's status keywords; the switch does not look at the search type.
bool statusSelected(std::string_view keyword, std::int64_t status) {
  if (keyword == "notold") return status >= 1 && status <= 4;
  if (keyword == "old") return status == 5 || status == 6;
  if (keyword == "notclosed") return status >= 1 && status <= 5;
  if (keyword == "process") return status == 2 || status == 3;
  if (keyword == "all") return true;
  return keyword == std::to_string(status);
}

bool holds(const criterion& c, const ticket& stored, const glpiRelease& glpi) {
  const std::string id = std::to_string(stored.id);
  // "notequals" and "notcontains" run the same test as their positive forms; the last line flips
  // the result.
  const bool negated = c.searchtype.starts_with("not");
  bool hit = false;
  if (c.field == fieldStatus) {
    hit = statusSelected(c.value, stored.status);
  } else if (isEqualsType(c.searchtype)) {
    // Title is an item link: "equals" compares the ticket id, not the title.
    hit = c.value == id;
  } else if (c.field == fieldId) {
    hit = satisfies(textQueryOf(c.value, glpi), id);
  } else {
    hit =
        satisfies(textQueryOf(c.value, glpi), c.field == fieldTitle ? stored.name : stored.content);
  }
  return hit != negated;
}

}  // namespace

std::expected<std::vector<criterion>, std::string> criteriaOf(const formFields& query) {
  // Keeps the order in which indexes first appear. The map alone would sort them as text and put
  // "10" before "2", and the order decides how the links combine.
  std::vector<std::string> order;
  std::map<std::string, std::map<std::string, std::string>> byIndex;
  for (const auto& [name, value] : query) {
    if (name == "criteria") return std::unexpected("Malformed search criteria");
    const auto key = criterionKey(name);
    if (!key) continue;
    if (!byIndex.contains(key->first)) order.push_back(key->first);
    // A key repeated for the same index overwrites the earlier value.
    byIndex[key->first][key->second] = value;
  }
  std::vector<criterion> criteria;
  for (const std::string& index : order) {
    auto& keys = byIndex[index];
    if (!keys.contains("field") || !keys.contains("searchtype") || !keys.contains("value")) {
      return std::unexpected("Malformed search criteria");
    }
    // A missing link becomes an empty string here, which selects treats as AND.
    criteria.push_back({keys["link"], keys["field"], keys["searchtype"], keys["value"]});
  }
  return criteria;
}

criterionCheck check(const criterion& c) {
  if (!allDigits(c.field)) return criterionCheck::badField;
  // Any search type passes for the status, because holds looks only at the keyword and at a
  // leading "not".
  if (c.field == fieldStatus) return criterionCheck::fine;
  if (c.field == fieldTitle || c.field == fieldId) {
    return isEqualsType(c.searchtype) || isContainsType(c.searchtype) ? criterionCheck::fine
                                                                      : criterionCheck::unsupported;
  }
  if (c.field == fieldDescription) {
    return isContainsType(c.searchtype) ? criterionCheck::fine : criterionCheck::unsupported;
  }
  // Real option numbers the stand-in keeps no data for (dates, actors, priority, ...).
  static constexpr std::string_view knownElsewhere[] = {"3",  "4",  "5",  "7",  "8",  "10",
                                                        "11", "15", "16", "17", "19", "80"};
  const bool known = std::find(std::begin(knownElsewhere), std::end(knownElsewhere), c.field) !=
                     std::end(knownElsewhere);
  return known ? criterionCheck::unsupported : criterionCheck::badField;
}

textQuery textQueryOf(std::string_view value, const glpiRelease& glpi) {
  // Compared before trimming, so " NULL " is searched for as ordinary text.
  if (value == "NULL" || value == "null") return {textQuery::kind::isNull, {}};
  std::string_view text = trimmed(value);
  if (text == "^") return {textQuery::kind::notEmpty, {}};
  // An empty pattern matches empty text and nothing else.
  if (text.empty() || text == "^$" || text == "$") return {textQuery::kind::like, {}};
  std::string pattern;
  if (text.starts_with('^')) {
    text = trimmed(text.substr(1));
  } else {
    pattern = "%";
  }
  const bool anchoredEnd = text.ends_with('$');
  if (anchoredEnd) text = trimmed(text.substr(0, text.size() - 1));
  // The anchors are gone by now, so comparedText sees just the words. "web" becomes "%web%",
  // "^web" becomes "web%", "shop$" becomes "%shop", and with both anchors no wildcard is added.
  pattern += glpi.comparedText(text);
  if (!anchoredEnd) pattern += '%';
  return {textQuery::kind::like, pattern};
}

// Walks both strings once and goes back only to the latest '%'. With "%ab" against "aab" the first
// 'a' matches, 'b' fails on the second 'a', the wildcard then swallows one character and "ab" fits
// the rest.
bool likeMatches(std::string_view pattern, std::string_view text) {
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t lastWildcard = std::string_view::npos;
  std::size_t resumeAt = 0;
  while (t < text.size()) {
    // Tested before the literal comparison, so a '%' in the pattern stays a wildcard even where
    // the text has a '%' too.
    if (p < pattern.size() && pattern[p] == '%') {
      lastWildcard = p++;
      resumeAt = t;
    } else if (p < pattern.size() && folded(pattern[p]) == folded(text[t])) {
      ++p;
      ++t;
    } else if (lastWildcard != std::string_view::npos) {
      // Lets the wildcard cover one more character and tries the rest of the pattern again from
      // there.
      p = lastWildcard + 1;
      t = ++resumeAt;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '%') ++p;
  return p == pattern.size();
}

bool selects(const std::vector<criterion>& criteria, const ticket& stored,
             const glpiRelease& glpi) {
  // SQL precedence: AND binds tighter than OR, so the criteria form OR-ed groups of AND-ed terms.
  bool anyGroup = false;
  // Starts as true, so a search without criteria, or with nothing but empty values, selects the
  // ticket.
  bool group = true;
  bool first = true;
  for (const criterion& c : criteria) {
    if (c.value.empty()) continue;
    bool term = holds(c, stored, glpi);
    const bool orLink = c.link == "OR" || c.link == "OR NOT";
    // The first criterion that counts has nothing before it, so its link is ignored, NOT included.
    // Later ones can be flipped twice, once by "notcontains" in holds and once here.
    if (!first && (c.link == "AND NOT" || c.link == "OR NOT")) term = !term;
    if (!first && orLink) {
      // An OR closes the running group and opens a new one with this term. For true AND false OR
      // true, group falls to false, anyGroup stays false, and the new group makes the result true.
      anyGroup = anyGroup || group;
      group = term;
    } else {
      group = group && term;
    }
    first = false;
  }
  return anyGroup || group;
}

}  // namespace tarnwick::standin
