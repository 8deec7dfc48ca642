/*
 * Checks the slot, block and epoch methods, along with the fixed answers about the node, by their
 * exact JSON text. Two helpers, the estimated block time and the range of slots to list, are
 * tested directly with tables of values, many at the edges of 64 bits. The other tests set
 * counters or store a block on the fixture's ledger, then call a method through it and compare the
 * text.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "../state/ledger_seed.hpp"
#include "call_method.hpp"
#include "handlers/blocks.hpp"
#include "state/ledger_state.hpp"

using namespace quiven;
using quiven::testing::call_method;

namespace {

using quiven::testing::u64_max;

class BlockMethods : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so a slot or block set in one test never
    // reaches another.
    std::shared_ptr<LedgerState> state = LedgerState::new_state();
    std::string call(Method m, std::string_view params = "") { return call_method(m, *state, params); }
};

struct BlockTimeCase {
    std::uint64_t slot;
    std::int64_t time;
};

class EstimatedBlockTime : public ::testing::TestWithParam<BlockTimeCase> {};

// Three slots make 1.2 seconds, so the estimate is the base time 1700000000 plus 1; one slot makes
// 0.4 and adds nothing.
TEST_P(EstimatedBlockTime, AddsFourTenthsOfASecondPerSlotRoundedDown) {
    EXPECT_EQ(estimated_block_time(GetParam().slot), GetParam().time);
}

// With 400 milliseconds a slot, 23058430092136939 gives 9223372036854775600, just under 2^63, and
// the next slot passes it. Even the largest slot's time, about 7.38e18, fits the signed result, so
// no case needs clamping.
INSTANTIATE_TEST_SUITE_P(Slots, EstimatedBlockTime,
                         ::testing::Values(BlockTimeCase{0, 1700000000}, BlockTimeCase{1, 1700000000},
                                           BlockTimeCase{3, 1700000001}, BlockTimeCase{1000, 1700000400},
                                           // Last slot whose product still fits signed 64 bits, and the first beyond.
                                           BlockTimeCase{23058430092136939, 1700000000 + 9223372036854775},
                                           BlockTimeCase{23058430092136940, 1700000000 + 9223372036854776},
                                           // Beyond the signed range of the slot itself: exact, not wrapped negative.
                                           BlockTimeCase{9223372036854775808ULL, 1700000000 + 3689348814741910323},
                                           BlockTimeCase{u64_max, 1700000000 + 7378697629483820646}));

// An empty optional stands for a position the caller left out; first and last are both inclusive.
struct RangeCase {
    std::optional<std::uint64_t> start;
    std::optional<std::uint64_t> end;
    std::uint64_t first;
    std::uint64_t last;
};

class BlocksRange : public ::testing::TestWithParam<RangeCase> {};

// Without an end the range runs to start + 100, and a given end is cut to start + 500. An end
// below the start is passed through unchanged, leaving the caller to treat it as empty.
TEST_P(BlocksRange, DefaultsAndCapsTheEnd) {
    auto [first, last] = blocks_range(GetParam().start, GetParam().end);
    EXPECT_EQ(first, GetParam().first);
    EXPECT_EQ(last, GetParam().last);
}

// For a start of u64_max - 50, adding 100 would wrap to 49 and turn the range backwards. From
// u64_max - 600 the cap of 500 still fits, so the end is u64_max - 100.
INSTANTIATE_TEST_SUITE_P(Ranges, BlocksRange,
                         ::testing::Values(RangeCase{std::nullopt, std::nullopt, 0, 100},
                                           RangeCase{7, std::nullopt, 7, 107}, RangeCase{0, 10000, 0, 500},
                                           RangeCase{10, 5, 10, 5}, RangeCase{std::nullopt, 3, 0, 3},
                                           // Near the top of the range the sums stop at 2^64-1 instead of wrapping.
                                           RangeCase{u64_max - 50, std::nullopt, u64_max - 50, u64_max},
                                           RangeCase{u64_max - 50, u64_max, u64_max - 50, u64_max},
                                           RangeCase{u64_max - 600, u64_max, u64_max - 600, u64_max - 100},
                                           RangeCase{u64_max, std::nullopt, u64_max, u64_max}));

// The last slot listed is the largest 64-bit value, where a loop that steps first and then tests
// slot <= last would wrap to 0 and never finish.
TEST_F(BlockMethods, GetBlocksListsSlotsUpToTheTopWithoutWrapping) {
    const std::string start = std::to_string(u64_max - 2);
    EXPECT_EQ(call(methods::get_blocks, "[" + start + "]"),
              "[18446744073709551613,18446744073709551614,18446744073709551615]");
    EXPECT_EQ(call(methods::get_blocks, "[18446744073709551615]"), "[18446744073709551615]");
    EXPECT_EQ(call(methods::get_blocks, "[10,5]"), "[]");
}

TEST_F(BlockMethods, GetBlocksDefaultsAndCap) {
    std::string zero_to_hundred = "[";
    // Both ends are listed, so the default answer has 101 slots, 0 to 100.
    for (int i = 0; i <= 100; ++i) zero_to_hundred += (i ? "," : "") + std::to_string(i);
    zero_to_hundred += "]";
    EXPECT_EQ(call(methods::get_blocks), zero_to_hundred);
    // Unusable positions take their defaults.
    EXPECT_EQ(call(methods::get_blocks, R"(["0",-1])"), zero_to_hundred);
    auto capped = json::to_string(methods::get_blocks(*state, json::Value(json::Array{0, 10000})).value());
    // Numbers hold no commas, so the commas plus one count the entries: slots 0 to 500 make 501.
    EXPECT_EQ(std::count(capped.begin(), capped.end(), ',') + 1, 501);
    EXPECT_TRUE(capped.ends_with(",499,500]"));
}

TEST_F(BlockMethods, GetBlockTimeAtTheExtremes) {
    // This is 1700000000 + 7378697629483820646, the same sum as in the table above, now through
    // the method and its JSON.
    EXPECT_EQ(call(methods::get_block_time, "[18446744073709551615]"), "7378697631183820646");
    EXPECT_EQ(call(methods::get_block_time, "[3]"), "1700000001");
}

TEST_F(BlockMethods, StoredBlockTakesPrecedenceOverTheEstimate) {
    Block block;
    block.slot = 5;
    block.blockhash = "hash5";
    block.previous_blockhash = "hash4";
    block.parent_slot = 4;
    // No estimate can be negative, as slot 5 would give 1700000002, so -12 can only come from the
    // stored block.
    block.block_time = -12;
    // The signatures are out of alphabetical order on purpose of the check: the answer must keep
    // the block's order and not sort them.
    block.transactions = {"sigB", "sigA"};
    quiven::testing::seed_block(*state, block);
    EXPECT_EQ(call(methods::get_block_time, "[5]"), "-12");
    EXPECT_EQ(call(methods::get_block, "[5]"), R"({"blockHeight":5,"blockTime":-12,"blockhash":"hash5","parentSlot":4,)"
                                               R"("previousBlockhash":"hash4","transactions":["sigB","sigA"]})");
    // A slot with no stored block gives null here, whereas getBlockTime falls back to the
    // estimate.
    EXPECT_EQ(call(methods::get_block, "[6]"), "null");
}

// The parameter comes from WithParamInterface because BlockMethods already derives from Test;
// TestWithParam would bring in a second Test base.
class InvalidSlot : public BlockMethods, public ::testing::WithParamInterface<const char*> {};

TEST_P(InvalidSlot, GetBlockAndGetBlockTimeRefuse) {
    EXPECT_EQ(call(methods::get_block, GetParam()), "error -32602 Invalid slot");
    EXPECT_EQ(call(methods::get_block_time, GetParam()), "error -32602 Invalid slot");
}

// Unlike getBlocks, these methods have no default for a slot they cannot use. 5.0 and 1e3 are
// refused although their values are whole, and 18446744073709551616 is 2^64, one more than a slot
// can hold.
INSTANTIATE_TEST_SUITE_P(Params, InvalidSlot,
                         ::testing::Values("", "null", "[]", "[-1]", "[5.0]", "[\"5\"]", "[1e3]",
                                           "[18446744073709551616]", "{\"slot\":5}"));

// The epoch is slot / 432000 and the index is the remainder: 431999 gives 0 and 431999, 432000
// gives 1 and 0. Only the slot is changed, so the block height must stay 0 and not follow it.
TEST_F(BlockMethods, EpochInfoAtTheEpochBoundary) {
    struct Case {
        std::uint64_t slot;
        const char* body;
    };
    for (
        const Case& c : {
            Case{
                0,
                R"({"absoluteSlot":0,"blockHeight":0,"epoch":0,"slotIndex":0,"slotsInEpoch":432000,"transactionCount":0})"},
            Case{
                431999,
                R"({"absoluteSlot":431999,"blockHeight":0,"epoch":0,"slotIndex":431999,"slotsInEpoch":432000,"transactionCount":0})"},
            Case{
                432000,
                R"({"absoluteSlot":432000,"blockHeight":0,"epoch":1,"slotIndex":0,"slotsInEpoch":432000,"transactionCount":0})"},
            Case{
                432001,
                R"({"absoluteSlot":432001,"blockHeight":0,"epoch":1,"slotIndex":1,"slotsInEpoch":432000,"transactionCount":0})"},
        }) {
        state->slot = c.slot;
        EXPECT_EQ(call(methods::get_epoch_info), c.body) << c.slot;
    }
}

TEST_F(BlockMethods, EpochInfoReadsTheCounters) {
    // The two counters get different values, so an answer that swapped them would fail.
    state->block_height = 9;
    state->transaction_count = 17;
    EXPECT_EQ(
        call(methods::get_epoch_info),
        R"({"absoluteSlot":0,"blockHeight":9,"epoch":0,"slotIndex":0,"slotsInEpoch":432000,"transactionCount":17})");
}

// The blockhash is the slot's digits behind leading zeros. The last valid height is slot + 150, so
// 1234 gives 1384, although the ledger's block height is still 0. At the largest slot the sum must
// stay at the top; wrapping would give 149.
TEST_F(BlockMethods, BlockhashesFollowTheSlot) {
    EXPECT_EQ(
        call(methods::get_latest_blockhash),
        R"({"context":{"slot":0},"value":{"blockhash":"QUIVEN000000000000000000000000000000000000","lastValidBlockHeight":150}})");
    EXPECT_EQ(
        call(methods::get_recent_blockhash),
        R"({"context":{"slot":0},"value":{"blockhash":"QUIVEN000000000000000000000000000000000000","feeCalculator":{"lamportsPerSignature":4750}}})");
    state->slot = 1234;
    EXPECT_EQ(
        call(methods::get_latest_blockhash),
        R"({"context":{"slot":1234},"value":{"blockhash":"QUIVEN000000000000000000000000000000001234","lastValidBlockHeight":1384}})");
    state->slot = u64_max;
    EXPECT_EQ(
        call(methods::get_latest_blockhash),
        R"({"context":{"slot":18446744073709551615},"value":{"blockhash":"QUIVEN000000000000000018446744073709551615","lastValidBlockHeight":18446744073709551615}})");
}

struct FixedCase {
    Method method;
    const char* body;
};

class FixedAnswers : public BlockMethods, public ::testing::WithParamInterface<FixedCase> {};

// Absent, null, empty and even non-container params must all give the same text, so these methods
// may not reject params they do not use.
TEST_P(FixedAnswers, SameWhateverTheParams) {
    for (const char* params : {"", "null", "[]", "{}", "[1,\"x\",null]", "7"}) {
        EXPECT_EQ(call(GetParam().method, params), GetParam().body) << params;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Methods, FixedAnswers,
    ::testing::Values(
        FixedCase{methods::get_slot, "0"}, FixedCase{methods::get_block_height, "0"},
        FixedCase{methods::get_version, R"({"feature-set":1,"quiven-version":"2.1.0","solana-core":"2.1.0"})"},
        FixedCase{methods::get_health, R"("ok")"},
        FixedCase{methods::get_genesis_hash, R"("QUIVEN000000000000000000000000000000000000000")"},
        FixedCase{
            methods::get_cluster_nodes,
            R"([{"featureSet":1,"gossip":"127.0.0.1:8001","pubkey":"QuivenValidator1111111111111111111111111111",)"
            R"("rpc":"127.0.0.1:8899","tpu":"127.0.0.1:8003","version":"2.1.0"}])"},
        FixedCase{
            methods::get_supply,
            R"({"context":{"slot":0},"value":{"circulating":500000000000000000,"nonCirculating":500000000000000000,)"
            R"("nonCirculatingAccounts":[],"total":1000000000000000000}})"},
        FixedCase{methods::get_inflation_rate, R"({"epoch":0,"foundation":0.03,"total":0.08,"validator":0.05})"}));

// FixedAnswers sees these methods only at zero, where a constant would pass too. Unequal values
// for slot and height also show that each method reads its own counter.
TEST_F(BlockMethods, SlotAndHeightFollowTheLedger) {
    state->slot = 77;
    state->block_height = 66;
    EXPECT_EQ(call(methods::get_slot), "77");
    EXPECT_EQ(call(methods::get_block_height), "66");
    // Only the context is compared, since the supply figures after it are pinned in FixedAnswers.
    EXPECT_TRUE(call(methods::get_supply).starts_with(R"({"context":{"slot":77},)"));
}

}  // namespace
