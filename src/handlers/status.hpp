#pragma once

#include "json/value.hpp"
#include "types/status_records.hpp"

namespace quiven {

class LedgerState;

// The status records as JSON objects, members in declaration order (not sorted).
json::Value to_json(const NetworkStats& stats);
json::Value to_json(const PerformanceMetrics& metrics);

// What /metrics reports: transactions per whole second of uptime and the fixed figures.
PerformanceMetrics performance_metrics(const LedgerState& state);

}  // namespace quiven
