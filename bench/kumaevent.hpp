#pragma once
// Kuma webhook bodies made from the fixtures, with the monitor named as the benchmark needs.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace tarnwick::bench {

std::expected<boost::json::value, std::string> readJsonFile(const std::string& path);

// The fixture as Kuma sends it (compact JSON), naming `monitor` in monitor.name and in the
// top-level message; an `id` goes to monitor.id and heartbeat.monitorID.
std::expected<std::string, std::string> kumaBody(const boost::json::value& fixture,
                                                 std::string_view monitor,
                                                 std::optional<long long> id);

// POST /webhook requests of the fixture in FILE for monitors 0 to count - 1, each named by
// `name` and with monitor ID 1000 + i.
std::expected<std::vector<std::string>, std::string> webhookRequests(
    const std::string& fixture, long long count, const std::function<std::string(long long)>& name);

}  // namespace tarnwick::bench
