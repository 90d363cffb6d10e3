#pragma once
// Kuma webhook bodies made from the fixtures, with the monitor named as the benchmark needs.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace tarnwick::bench {

std::expected<boost::json::value, std::string> readJsonFile(const std::string& path);

// The fixture as Kuma sends it (compact JSON), naming `monitor` in monitor.name and in the
// top-level message; an `id` goes to monitor.id and heartbeat.monitorID.
std::expected<std::string, std::string> kumaBody(const boost::json::value& fixture,
                                                 std::string_view monitor,
                                                 std::optional<long long> id);

}  // namespace tarnwick::bench
