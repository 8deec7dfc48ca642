/*
 * Answers read-only JSON-RPC queries about slots, blocks, block times, blockhashes and epochs,
 * plus cluster, supply and inflation figures built from constants. Each handler takes the ledger
 * state and the request parameters and returns a JSON value or, for a bad slot, an invalid-params
 * error. Live figures come from counters in the ledger state, and stored blocks are read through a
 * callback that fills the handler's locals. Handlers that wrap their answer in a slot context and
 * derive values from that slot load it once, so both parts agree.
 */
#include "handlers/blocks.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "handlers/methods.hpp"
#include "handlers/params.hpp"
#include "state/constants.hpp"
#include "state/identifiers.hpp"
#include "state/ledger_state.hpp"
#include "state/saturating.hpp"

namespace quiven {

namespace {

// Added to the start when no end is given; both ends are listed, so start 10 gives 10 to 110,
// which is 101 slots.
constexpr std::uint64_t default_blocks_span = 100;
constexpr std::uint64_t max_blocks_span = 500;

constexpr const char* genesis_hash = "QUIVEN000000000000000000000000000000000000000";
constexpr const char* validator_pubkey = "QuivenValidator1111111111111111111111111111";

// The validator and foundation parts add up to the total (0.05 + 0.03 = 0.08), so a change to one
// needs a matching change to another.
constexpr double inflation_total = 0.08;
constexpr double inflation_validator = 0.05;
constexpr double inflation_foundation = 0.03;

// An edit that drops or adds a character in either literal stops the build.
static_assert(std::char_traits<char>::length(genesis_hash) == 45);
static_assert(std::char_traits<char>::length(validator_pubkey) == 43);

// Relaxed order suffices for one counter read alone; it promises nothing about two counters read
// in a row, which may belong to slightly different moments.
std::uint64_t load(const std::atomic<std::uint64_t>& counter) { return counter.load(std::memory_order_relaxed); }
std::uint64_t load(const StripedCounter& counter) { return counter.load(); }

tl::unexpected<RpcError> invalid_slot() { return invalid_params("Invalid slot"); }

}  // namespace

// The division drops fractions of a second, so neighbouring slots can share a time: at 400 ms a
// slot, slots 3 and 4 (1200 and 1600 ms) both give the base plus 1.
std::int64_t estimated_block_time(std::uint64_t slot) {
    // Slots far beyond any real chain are still answered: slot x 400 can leave the signed
    // 64-bit range, so the product is taken in 128 bits. Even for slot 2^64-1 the quotient
    // (about 7.4e18) plus the base stays below INT64_MAX, so the answer is the exact value
    // of the same formula rather than a wrapped or clamped one.
    const __int128 offset = static_cast<__int128>(slot) * static_cast<__int128>(slot_duration_ms) / 1000;
    const __int128 time = block_time_base_unix + offset;
    // Checks the largest possible slot at compile time, so a new base or slot duration that would
    // make the narrowing cast below overflow fails to build.
    static_assert(static_cast<__int128>(block_time_base_unix) +
                      static_cast<__int128>(std::numeric_limits<std::uint64_t>::max()) * slot_duration_ms / 1000 <=
                  std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(time);
}

// Returns an inclusive range. Start 1000 with end 5000 is cut to 1000..1500; an end below the
// start is passed through unchanged, so callers must check for it before subtracting.
std::pair<std::uint64_t, std::uint64_t> blocks_range(std::optional<std::uint64_t> start_param,
                                                     std::optional<std::uint64_t> end_param) {
    // A start within 500 of 2^64-1 would push start + span past the 64-bit range. The sums
    // saturate instead of wrapping, so such a request lists the slots up to 2^64-1.
    const std::uint64_t start = start_param.value_or(0);
    std::uint64_t end = end_param ? *end_param : saturating_add(start, default_blocks_span);
    end = std::min(end, saturating_add(start, max_blocks_span));
    return {start, end};
}

namespace methods {

MethodResult get_slot(LedgerState& state, const json::Value&) { return json::Value(load(state.slot)); }

MethodResult get_block_height(LedgerState& state, const json::Value&) { return json::Value(load(state.block_height)); }

// A slot without a stored block is not an error: the callback leaves `result` untouched and its
// default value is returned.
MethodResult get_block(LedgerState& state, const json::Value& params) {
    const auto slot = Params(params).whole(0);
    if (!slot) return invalid_slot();

    json::Value result;
    state.read_block(*slot, [&](const Block& block) {
        json::Array transactions;
        transactions.reserve(block.transactions.size());
        for (const auto& signature : block.transactions) transactions.emplace_back(signature);
        json::Object object;
        object.set("blockHeight", *slot);
        object.set("blockTime", block.block_time);
        object.set("blockhash", block.blockhash);
        object.set("parentSlot", block.parent_slot);
        object.set("previousBlockhash", block.previous_blockhash);
        object.set("transactions", std::move(transactions));
        result = std::move(object);
    });
    return result;
}

// Lists slot numbers by arithmetic alone, without asking the ledger whether a block exists for
// them. Parameters that `whole` gives nothing for fall back to the defaults.
MethodResult get_blocks(LedgerState&, const json::Value& params) {
    const Params p(params);
    const auto [start, end] = blocks_range(p.whole(0), p.whole(1));
    json::Array slots;
    // Guards the unsigned subtraction: with start 10 and end 5, end - start would wrap to a huge
    // count. The cap in `blocks_range` keeps the list to 501 entries at most.
    if (end >= start) {
        slots.reserve(end - start + 1);
        // Counted so that an end of 2^64-1 cannot wrap the loop variable.
        for (std::uint64_t n = 0; n <= end - start; ++n) slots.emplace_back(start + n);
    }
    return json::Value(std::move(slots));
}

MethodResult get_block_time(LedgerState& state, const json::Value& params) {
    const auto slot = Params(params).whole(0);
    if (!slot) return invalid_slot();
    std::int64_t time = 0;
    // A stored block's own time wins; any other slot, even one not reached yet, gets the estimate.
    if (!state.read_block(*slot, [&](const Block& block) { time = block.block_time; })) {
        time = estimated_block_time(*slot);
    }
    return json::Value(time);
}

MethodResult get_recent_blockhash(LedgerState& state, const json::Value&) {
    const std::uint64_t slot = load(state.slot);
    json::Object fee_calculator;
    fee_calculator.set("lamportsPerSignature", base_fee_lamports);
    json::Object value;
    value.set("blockhash", slot_blockhash(slot));
    value.set("feeCalculator", std::move(fee_calculator));
    return context_wrapped(slot, std::move(value));
}

MethodResult get_latest_blockhash(LedgerState& state, const json::Value&) {
    const std::uint64_t slot = load(state.slot);
    json::Object value;
    value.set("blockhash", slot_blockhash(slot));
    // Counted from the slot, not from the block height counter, and saturating so that a slot near
    // 2^64-1 cannot wrap to a small height.
    value.set("lastValidBlockHeight", saturating_add(slot, blockhash_validity_blocks));
    return context_wrapped(slot, std::move(value));
}

MethodResult get_epoch_info(LedgerState& state, const json::Value&) {
    const std::uint64_t slot = load(state.slot);
    json::Object info;
    info.set("absoluteSlot", slot);
    info.set("blockHeight", load(state.block_height));
    // Quotient and remainder of the same loaded slot, so epoch x slotsInEpoch + slotIndex gives
    // back absoluteSlot.
    info.set("epoch", slot / slots_per_epoch);
    info.set("slotIndex", slot % slots_per_epoch);
    info.set("slotsInEpoch", slots_per_epoch);
    info.set("transactionCount", load(state.transaction_count));
    return json::Value(std::move(info));
}

MethodResult get_version(LedgerState&, const json::Value&) {
    json::Object version;
    version.set("feature-set", feature_set);
    version.set("quiven-version", rpc_version);
    version.set("solana-core", rpc_version);
    return json::Value(std::move(version));
}

// Consults no state, so the answer shows only that requests are being served.
MethodResult get_health(LedgerState&, const json::Value&) { return json::Value("ok"); }

MethodResult get_genesis_hash(LedgerState&, const json::Value&) { return json::Value(genesis_hash); }

MethodResult get_cluster_nodes(LedgerState&, const json::Value&) {
    json::Object node;
    node.set("featureSet", feature_set);
    node.set("gossip", "127.0.0.1:8001");
    node.set("pubkey", validator_pubkey);
    // Only the RPC port follows the configured constant; the other two addresses are literals.
    node.set("rpc", "127.0.0.1:" + std::to_string(listen_port));
    node.set("tpu", "127.0.0.1:8003");
    node.set("version", rpc_version);
    json::Array nodes;
    nodes.emplace_back(std::move(node));
    return json::Value(std::move(nodes));
}

MethodResult get_supply(LedgerState& state, const json::Value&) {
    json::Object supply;
    supply.set("circulating", circulating_supply_lamports);
    // Derived by subtraction, so the two parts add up to the total whichever constant changes.
    supply.set("nonCirculating", total_supply_lamports - circulating_supply_lamports);
    supply.set("nonCirculatingAccounts", json::Array{});
    supply.set("total", total_supply_lamports);
    return context_wrapped(state, std::move(supply));
}

MethodResult get_inflation_rate(LedgerState&, const json::Value&) {
    json::Object inflation;
    inflation.set("epoch", 0);
    inflation.set("foundation", inflation_foundation);
    inflation.set("total", inflation_total);
    inflation.set("validator", inflation_validator);
    return json::Value(std::move(inflation));
}

}  // namespace methods

}  // namespace quiven
