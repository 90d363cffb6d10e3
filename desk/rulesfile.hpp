#pragma once
// The rules file (BRIDGE_RULES), read into ticket rules at start-up:
//
//   defaults: {title: "...", text: "...", note: "..."}     # texts for every monitor
//   rules:
//     - name: network                                       # optional: how logs name it
//       match: {tag: "team=network", name: "db-*", group: "DC / ", type: "http"}
//       set: {group: 12, urgency: "tag:urgency", title: "[kuma] {{name}}"}
//
// Anything the file holds that is not this shape is an error naming the file, the line and the
// key; nothing in it is ignored.

#include <expected>
#include <string>
#include <string_view>

#include "desk/rules.hpp"

namespace tarnwick {

// Adds the rules and texts of the file at `path` to `rules`. The error is one line:
// "PATH:LINE: KEY: what is wrong".
std::expected<void, std::string> readRulesFile(const std::string& path, ticketRules& rules);
// The same for a file's text; `path` only names it in errors.
std::expected<void, std::string> readRules(std::string_view text, std::string_view path,
                                           ticketRules& rules);

}  // namespace tarnwick
