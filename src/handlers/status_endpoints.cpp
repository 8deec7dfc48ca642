/*
 * Answers the plain HTTP requests for health, status and metrics, and lays out the two status
 * records as JSON. For status and metrics a record is taken from the ledger, turned into a value
 * by the matching to_json, and written as text by json_or_error. The health answer touches no
 * state.
 */
#include <exception>

#include "handlers/endpoints.hpp"
#include "handlers/status.hpp"
#include "json/writer.hpp"
#include "state/constants.hpp"
#include "state/ledger_state.hpp"

namespace quiven {

namespace {

// The writer cannot fail on these records; should it ever (memory), the caller still gets
// an answer that says why instead of a dropped connection.
HttpResponse json_or_error(const json::Value& value) {
    // Only the writing is guarded here: the record and its JSON value are arguments, built before
    // this function is entered.
    try {
        return json_response(json::to_string(value));
    } catch (const std::exception& e) {
        return text_response(500, e.what());
    }
}

}  // namespace

// The reservation matches the eleven members appended, so keep it in step when a field is added.
// Health goes out as its name, not as the enumerator's number.
json::Value to_json(const NetworkStats& stats) {
    json::Object o;
    o.reserve(11);
    o.push_back("slot", stats.slot);
    o.push_back("block_height", stats.block_height);
    o.push_back("epoch", stats.epoch);
    o.push_back("tps", stats.tps);
    o.push_back("total_transactions", stats.total_transactions);
    o.push_back("total_accounts", stats.total_accounts);
    o.push_back("total_supply", stats.total_supply);
    o.push_back("circulating_supply", stats.circulating_supply);
    o.push_back("active_validators", stats.active_validators);
    o.push_back("version", stats.version);
    o.push_back("health", health_status_name(stats.health));
    return o;
}

// As above, with seven members reserved and seven appended.
json::Value to_json(const PerformanceMetrics& metrics) {
    json::Object o;
    o.reserve(7);
    o.push_back("tps_current", metrics.tps_current);
    o.push_back("tps_max", metrics.tps_max);
    o.push_back("avg_block_time_ms", metrics.avg_block_time_ms);
    o.push_back("pending_transactions", metrics.pending_transactions);
    o.push_back("confirmed_transactions_24h", metrics.confirmed_transactions_24h);
    o.push_back("avg_fee_lamports", metrics.avg_fee_lamports);
    o.push_back("uptime_seconds", metrics.uptime_seconds);
    return o;
}

// The rate is an average over the whole uptime, not a recent one: 50 transactions in 4 seconds
// give 12.5. The test for zero uptime keeps the division from yielding infinity or NaN. Maximum
// rate, block time and fee are configured constants, not measurements.
PerformanceMetrics performance_metrics(const LedgerState& state) {
    PerformanceMetrics m;
    // A relaxed load is atomic but orders nothing else, so the pending count read below may belong
    // to a slightly different moment.
    const std::uint64_t confirmed = state.transaction_count.load(std::memory_order_relaxed);
    const std::uint64_t uptime = state.uptime_seconds();
    m.pending_transactions = state.pending_transaction_count();
    // Whole seconds, unlike NetworkStats::tps: 0.0 for the whole first second.
    m.tps_current = uptime > 0 ? static_cast<double>(confirmed) / static_cast<double>(uptime) : 0.0;
    m.tps_max = static_cast<double>(target_tps);
    m.avg_block_time_ms = static_cast<double>(slot_duration_ms);
    m.confirmed_transactions_24h = confirmed;
    m.avg_fee_lamports = base_fee_lamports;
    m.uptime_seconds = uptime;
    return m;
}

// Neither the request nor the ledger is consulted, so "ok" says only that the server is answering.
HttpResponse health_endpoint(const HttpRequest&) { return text_response(200, "ok"); }

HttpResponse status_endpoint(LedgerState& state, const HttpRequest&) {
    return json_or_error(to_json(state.network_stats()));
}

HttpResponse metrics_endpoint(LedgerState& state, const HttpRequest&) {
    return json_or_error(to_json(performance_metrics(state)));
}

}  // namespace quiven
