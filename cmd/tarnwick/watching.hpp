#pragma once
// The routes of the metrics listener (BRIDGE_METRICS_LISTEN): GET /metrics, the counters in
// Prometheus' text format, and GET /readyz, whether GLPI can be used now. The webhook port
// never serves them.

#include "cmd/tarnwick/bridge.hpp"
#include "lib/httpserver.hpp"

namespace tarnwick {

http::router watchRoutes(bridge& b);

}  // namespace tarnwick
