#pragma once
// `tarnwick check [PAYLOAD.json]`: the set-up tried against GLPI before the first outage, for
// the operator setting tarnwick up. It opens a GLPI session with the settings and rules as the
// service reads them, looks up every id they name as the API user sees it (without writing
// anything), ends the session, and, given a payload, shows the ticket a down would make.

#include <optional>
#include <ostream>
#include <string>

#include "cmd/tarnwick/settings.hpp"

namespace tarnwick {

// Writes the report to `out`, one line per problem among the rest; the exit status: 1 when
// there is any problem, else 0.
int runCheck(const settings& given, const std::optional<std::string>& payloadFile,
             std::ostream& out);

}  // namespace tarnwick
