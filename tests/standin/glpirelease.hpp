#pragma once
// Where GLPI 10.0 and 11.0 part ways for the calls tarnwick makes: how text is kept, how long a
// title may be, how a search value is compared, and the order of an unsorted search.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::standin {

// GLPI 10's sanitizer: '&', '<' and '>' become "&#38;", "&#60;" and "&#62;", unless the text
// already looks encoded (no raw '<', '>' or bare '&', and at least one of those entities or
// "&lt;"/"&gt;"), which is kept as it is. Decoding undoes that only for text that looks encoded.
std::string htmlEncoded(std::string_view text);
std::string htmlDecoded(std::string_view stored);

// UTF-8 code points, as PHP's mb_strlen and mb_substr count them.
std::size_t characterCount(std::string_view text);
std::string leadingCharacters(std::string_view text, std::size_t count);

struct glpiRelease {
  static constexpr std::size_t titleLimit = 255;  // glpi_tickets.name is a VARCHAR(255)

  int major = 10;  // 10 or 11
  // An 11 whose database 10 wrote: the migration leaves 10's encoded text as it is, and GLPI
  // decodes every value it reads while comparing search values with the stored text.
  bool upgradedFrom10 = false;

  bool encodesText() const { return major == 10; }
  std::string stored(std::string_view sent) const;
  std::string shown(std::string_view stored) const;  // what GLPI's own pages show
  // What the API gives back of stored text: 10 and a fresh 11 as stored, an upgraded 11 decoded.
  std::string returned(std::string_view stored) const;
  // 10 cuts the encoded title to the column's length; 11 leaves the database to refuse it,
  // and then there is nothing to store.
  std::optional<std::string> storedTitle(std::string_view sent) const;
  // A "contains" value as LIKE compares it with stored text: 10 decodes it and encodes only
  // '&' again, so '<' and '>' never match; 11 compares it as sent.
  std::string comparedText(std::string_view value) const;
  // The search option rows are ordered by when the search names none, and what the reply's
  // "sort" member then says.
  std::string_view defaultSortField() const { return major == 10 ? "1" : "2"; }
  int defaultSortReported() const { return major == 10 ? 1 : 0; }
  std::string addedMessage(std::string_view storedName, std::int64_t id) const;
};

}  // namespace tarnwick::standin
