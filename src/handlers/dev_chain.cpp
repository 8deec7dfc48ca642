/*
 * Moves the ledger's slots and its clock on request. Each handler checks position 0 first and
 * changes state only once the value is in range, so a refused call leaves slots and time as they
 * were.
 */
#include <cstdint>
#include <limits>

#include "handlers/methods.hpp"
#include "handlers/params.hpp"
#include "state/ledger_state.hpp"

// The test-suite controls of slots and time. Served only with --dev.

namespace quiven::methods {

namespace {

constexpr std::uint64_t max_slots_per_call = 1000000;

}  // namespace

MethodResult dev_advance_slots(LedgerState& state, const json::Value& params) {
    const Params p(params);
    std::uint64_t n = 1;
    // Absent and null both keep the default of one slot: [] and [null] advance by 1, while [0] and
    // ["5"] are refused.
    if (const json::Value* given = p.at(0); given && !given->is_null()) {
        const auto whole = p.whole(0);
        if (!whole || *whole == 0 || *whole > max_slots_per_call) {
            return invalid_params("Invalid slot count: expected a whole number from 1 to 1000000");
        }
        n = *whole;
    }
    if (!state.keeps_blocks()) return invalid_params("Slots do not move in this ledger");
    return json::Value(state.advance_slots(n));
}

MethodResult dev_set_time(LedgerState& state, const json::Value& params) {
    const auto seconds = Params(params).whole(0);
    // The clock takes a signed value; without this bound 2^63 would turn negative in the cast
    // below.
    if (!seconds || *seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return invalid_params("Invalid time: expected Unix seconds, a whole number from 0 to 9223372036854775807");
    }
    state.clock.set(static_cast<std::int64_t>(*seconds));
    return json::Value(true);
}

MethodResult dev_increase_time(LedgerState& state, const json::Value& params) {
    const auto seconds = Params(params).whole(0);
    // No upper bound here: increase receives the full unsigned 64-bit value.
    if (!seconds) return invalid_params("Invalid seconds: expected a whole number from 0 to 18446744073709551615");
    return json::Value(state.clock.increase(*seconds));
}

}  // namespace quiven::methods
