/*
 * Checks the network figures and the fee comparison, both as the JSON that call_method returns and
 * as the NetworkStats value that network_stats() builds. The tests set counters on a fresh ledger
 * directly or add entries with the seed helpers, then read the figures back. The two routes are
 * checked side by side for the epoch, which is the slot divided by 432000 and rounded down.
 */
#include <gtest/gtest.h>

#include <string>

#include "../state/ledger_seed.hpp"
#include "call_method.hpp"
#include "handlers/status.hpp"
#include "json/reader.hpp"
#include "state/ledger_state.hpp"

using namespace quiven;
using quiven::testing::call_method;

namespace {

class StatsMethods : public ::testing::Test {
protected:
    std::shared_ptr<LedgerState> state = LedgerState::new_state();
    std::string call(Method m, std::string_view params = "") { return call_method(m, *state, params); }

    // A text that does not parse becomes a default Value, which the caller's is_object assertion
    // catches. GoogleTest's ASSERT macros cannot be used here because the function returns a
    // value.
    json::Value network_stats_result() {
        auto v = json::parse(call(methods::get_network_stats));
        return v ? *v : json::Value();
    }
};

TEST_F(StatsMethods, FeeComparisonIsFixedWhateverTheParams) {
    // The figures hang together and must change together: 5000 - 4750 = 250 per transaction,
    // 250000 per thousand, 250000000 per million, and 250 / 5000 is the 5%.
    const char* expected =
        R"({"comparison":{"quiven":{"baseFee":4750,"baseFeeQUIVEN":4.75e-6,"nftMint":11400000,"tokenCreation":1940000},)"
        R"("solana":{"baseFee":5000,"baseFeeSOL":5e-6,"nftMint":12000000,"tokenCreation":2040000}},)"
        R"("message":"Quiven is 5% cheaper than Solana!",)"
        R"("savings":{"per1000000Transactions":250000000,"per1000Transactions":250000,"perTransaction":250,"percent":"5.0%"}})";
    for (const char* params : {"", "null", "[]", "{}", "[1,2,3]"})
        EXPECT_EQ(call(methods::get_fee_comparison, params), expected);
}

TEST_F(StatsMethods, NetworkStatsRightAfterStart) {
    // A fresh ledger is well inside its first second: the rate divides by whole seconds.
    ASSERT_EQ(state->uptime_seconds(), 0u);
    EXPECT_EQ(call(methods::get_network_stats),
              R"({"blockHeight":0,"epoch":0,"fees":{"avgFee":4750,"baseFee":4750,"savingsVsSolana":"5%"},)"
              R"("health":"Healthy","network":"Quiven","slot":0,)"
              R"("supply":{"circulating":500000000000000000,"total":1000000000000000000},)"
              R"("tps":{"current":0.0,"max":207000.0,"target":207000},)"
              R"("transactions":{"last24h":0,"pending":0,"total":0},"uptime":0,"validators":100,"version":"2.1.0"})");
}

TEST_F(StatsMethods, NetworkStatsFollowsTheLedger) {
    // The first slot of epoch 1, so the epoch checked below differs from its starting value.
    state->slot = 432000;
    state->block_height = 3;
    // This one counter feeds both total and last24h, so both are expected to be 40.
    state->transaction_count = 40;
    quiven::testing::seed_pending(*state, "p1", TransactionRecord{});
    quiven::testing::seed_pending(*state, "p2", TransactionRecord{});
    json::Value v = network_stats_result();
    ASSERT_TRUE(v.is_object());
    const json::Object& o = v.as_object();
    EXPECT_EQ(json::to_string(*o.find("slot")), "432000");
    EXPECT_EQ(json::to_string(*o.find("epoch")), "1");
    EXPECT_EQ(json::to_string(*o.find("blockHeight")), "3");
    EXPECT_EQ(json::to_string(*o.find("transactions")), R"({"last24h":40,"pending":2,"total":40})");
}

struct EpochCase {
    std::uint64_t slot;
    std::uint64_t epoch;
};

class NetworkStatsEpoch : public ::testing::TestWithParam<EpochCase> {};

// Checks the same slot by both routes, the struct and the JSON answer, so that they cannot drift
// apart.
TEST_P(NetworkStatsEpoch, CutsAtSlotsPerEpoch) {
    auto state = LedgerState::new_state();
    state->slot = GetParam().slot;
    NetworkStats s = state->network_stats();
    EXPECT_EQ(s.slot, GetParam().slot);
    EXPECT_EQ(s.epoch, GetParam().epoch);
    auto rpc = json::parse(call_method(methods::get_network_stats, *state));
    ASSERT_TRUE(rpc);
    EXPECT_EQ(json::to_string(*rpc->as_object().find("epoch")), std::to_string(GetParam().epoch));
}

// Pairs on either side of a boundary catch an off-by-one: 431999 is still epoch 0, 432000 is 1.
// The largest u64 divides into 42700796466920 whole epochs with 111615 slots left over, which
// shows that nothing overflows on the way.
INSTANTIATE_TEST_SUITE_P(Slots, NetworkStatsEpoch,
                         ::testing::Values(EpochCase{0, 0}, EpochCase{431999, 0}, EpochCase{432000, 1},
                                           EpochCase{432001, 1}, EpochCase{863999, 1}, EpochCase{864000, 2},
                                           EpochCase{18446744073709551615ULL, 42700796466920}));

TEST(NetworkStatsSnapshot, CountsAndFixedFields) {
    auto state = LedgerState::new_state();
    quiven::testing::seed_account(*state, "a", new_account("a"));
    quiven::testing::seed_account(*state, "b", new_account("b"));
    state->transaction_count = 30;
    state->block_height = 4;
    NetworkStats s = state->network_stats();
    EXPECT_EQ(s.total_accounts, 3u);  // genesis and the two above
    EXPECT_EQ(s.total_transactions, 30u);
    EXPECT_EQ(s.block_height, 4u);
    // Only the sign is checked, because the exact rate depends on how fast the test runs.
    EXPECT_GT(s.tps, 0.0);  // 30 over a fraction of a second
    EXPECT_EQ(s.total_supply, 1000000000000000000u);
    EXPECT_EQ(s.circulating_supply, 500000000000000000u);
    EXPECT_EQ(s.active_validators, 100u);
    // The snapshot has its own version text, separate from the 2.1.0 that getNetworkStats answers,
    // so a change to one does not carry over to the other.
    EXPECT_EQ(s.version, "2.0.0");
    EXPECT_EQ(s.health, HealthStatus::Healthy);
}

}  // namespace
