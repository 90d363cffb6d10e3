#pragma once
// What an answer from GLPI says when it is not the one asked for: GLPI's own error code and
// message, or the title of the page that came in its place. Both come from outside and go into
// error texts that are logged and shown by `tarnwick check`, so each is cut to a bounded number
// of characters (between two, marked as log::value marks a cut), with every run of blanks and
// line breaks as one space and any other control character as \xNN.

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// GLPI's API answers JSON; its error pages (a database gone or not migrated, a PHP fault) are
// HTML or empty.
bool looksLikeJson(std::string_view body);

// Whether the body is the error list ["ERROR...", message] with which GLPI's API itself turns a
// request down.
bool isGlpiErrorList(std::string_view body);

// The code of GLPI's error list ("ERROR_..."), as GLPI sent it; nothing when the body is no such
// list.
std::optional<std::string> glpiErrorCode(std::string_view body);

// Whether GLPI's error list tells of its database failing under it (the server gone away or
// unreachable, the connection lost, a lock wait timed out, a deadlock), which GLPI 10 and 11
// answer with a 4xx like a refusal, though the request itself was fine.
bool glpiDatabaseTrouble(std::string_view body);

// "CODE: message" from GLPI's error list, "CODE" when the message is null, missing, empty or no
// text; nothing when the body is no such list.
std::optional<std::string> glpiErrorWords(std::string_view body);

// The title of the HTML page the body is, entities decoded as in GLPI's texts; nothing when the
// body is no page or its title is empty.
std::optional<std::string> pageTitle(std::string_view body);

}  // namespace tarnwick
