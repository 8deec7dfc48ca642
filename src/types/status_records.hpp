/*
 * Carries health, network figures and performance figures as plain values, with numbers at zero
 * and health at Healthy until a caller fills them in.
 */
#pragma once

#include <cstdint>
#include <string>

namespace quiven {

enum class HealthStatus { Healthy, Degraded, Down };

inline const char* health_status_name(HealthStatus h) {
    switch (h) {
        case HealthStatus::Healthy: return "Healthy";
        case HealthStatus::Degraded: return "Degraded";
        case HealthStatus::Down: return "Down";
    }
    // Reached only when h holds a value outside the three enumerators, such as a cast integer.
    // Without a default case, compilers can warn about an enumerator left unnamed.
    return "Down";
}

struct NetworkStats {
    std::uint64_t slot = 0;
    std::uint64_t block_height = 0;
    std::uint64_t epoch = 0;
    double tps = 0.0;
    std::uint64_t total_transactions = 0;
    std::uint64_t total_accounts = 0;
    std::uint64_t total_supply = 0;
    std::uint64_t circulating_supply = 0;
    std::uint64_t active_validators = 0;
    std::string version;
    HealthStatus health = HealthStatus::Healthy;
};

struct PerformanceMetrics {
    double tps_current = 0.0;
    double tps_max = 0.0;
    double avg_block_time_ms = 0.0;
    std::uint64_t pending_transactions = 0;
    std::uint64_t confirmed_transactions_24h = 0;
    std::uint64_t avg_fee_lamports = 0;
    std::uint64_t uptime_seconds = 0;
};

}  // namespace quiven
