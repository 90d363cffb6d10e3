#pragma once
// The ticket title, the one link between a monitor and its GLPI ticket, and how GLPI's releases
// store and search it. GLPI 10 stores '&', '<' and '>' of a title as "&#38;", "&#60;", "&#62;"
// and keeps the first 255 characters of that; GLPI 11 stores the title as sent and refuses a
// longer one; an 11 upgraded from 10 keeps the titles 10 wrote in 10's form beside new raw ones.

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

inline constexpr std::string_view ticketTitlePrefix = "[kuma] ";
inline constexpr std::size_t titleCharacters = 255;

// "[kuma] " + the monitor name, cut where needed so that every GLPI release stores it whole.
std::string ticketTitle(std::string_view monitor);
// Any title, cut the same way.
std::string fittedTitle(std::string title);

// GLPI 10's stored form of a text: '&', '<' and '>' as "&#38;", "&#60;" and "&#62;".
std::string glpi10Encoded(std::string_view text);
// A stored or returned text with GLPI's HTML entities for & < > " ' decoded.
std::string htmlDecoded(std::string_view text);

// The "contains" values that find a title whichever form GLPI stores it in, to be asked in
// order until one finds it: the title itself, or for a title GLPI's search cannot match as it
// is ('<' and '>' never match GLPI 10's stored form; a trailing '$' means "ends with"), its
// longest part that every release matches; then, for a title with '&', '<' or '>', GLPI 10's
// encoded form, which an 11 upgraded from 10 compares as it is with the titles 10 wrote.
// Rows found are then checked for the exact title.
std::vector<std::string> titleSearchValues(std::string_view title);

// Whether a title as GLPI returned it (raw, or HTML-encoded by 10) is exactly `title`.
bool isTitle(std::string_view returned, std::string_view title);

}  // namespace tarnwick
