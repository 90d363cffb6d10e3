#pragma once
// What the helpers ask the GLPI stand-in's control routes (/_standin/), on one kept-open
// connection.

#include <cstddef>
#include <expected>
#include <set>
#include <string>

#include "bench/loopback.hpp"

namespace tarnwick::bench {

inline constexpr long long solvedStatus = 5;

struct standinStats {
  long long connections = 0;  // accepted so far
  long long requests = 0;     // API requests so far, the control routes not counted
};

struct ticketTally {
  std::size_t total = 0;
  std::size_t solved = 0;
  std::size_t withOneFollowup = 0;
  std::set<std::string> names;
};

std::expected<standinStats, std::string> readStats(connection& control);
std::expected<ticketTally, std::string> readTickets(connection& control);
// POST to a control route that answers 200: "/_standin/database-down" and the like.
std::expected<void, std::string> postControl(connection& control, std::string_view target);

}  // namespace tarnwick::bench
