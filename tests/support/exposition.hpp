#pragma once
// Reading tarnwick's metrics as Prometheus scrapes them.

#include <optional>
#include <string_view>

namespace tarnwick::testsupport {

// The value of one series (name and labels, as written) in a text exposition; nothing when it
// is absent.
std::optional<double> seriesValue(std::string_view exposition, std::string_view series);

}  // namespace tarnwick::testsupport
