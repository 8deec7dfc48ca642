/*
 * Builds the answers of two JSON-RPC methods: the current figures of the network, and a comparison
 * of its fees with Solana's. The first reads the ledger twice, through network_stats and then
 * performance_metrics, and sorts the figures of both into nested objects. The second rests on
 * constants alone, so its answer is built once and handed out again on later calls. Both take the
 * advertised saving from the same compile-time percentage, so the two answers cannot disagree
 * about it.
 */
#include <fmt/format.h>

#include "handlers/methods.hpp"
#include "handlers/status.hpp"
#include "state/constants.hpp"
#include "state/ledger_state.hpp"

namespace quiven {

namespace {

// Solana's published figures, the yardstick of the fee comparison.
constexpr std::uint64_t solana_base_fee = 5000;
constexpr std::uint64_t solana_token_creation = 2040000;
constexpr std::uint64_t solana_nft_mint = 12000000;

constexpr std::uint64_t quiven_nft_mint = 11400000;

constexpr const char* network_name = "Quiven";

// The subtraction is unsigned, so the base fee must not exceed 5000 or the result wraps round.
constexpr std::uint64_t savings_per_transaction = solana_base_fee - base_fee_lamports;
// Integer division drops the fraction, so a saving of 250 to 299 lamports gives 5. The assertion
// below therefore holds for base fees from 4701 to 4750; a fee outside that range stops the build
// until the advertised figure is reconsidered.
constexpr std::uint64_t savings_percent = savings_per_transaction * 100 / solana_base_fee;
static_assert(savings_percent == 5);

// Both networks count 10^9 lamports to the coin.
double in_whole_coins(std::uint64_t lamports) {
    return static_cast<double>(lamports) / static_cast<double>(lamports_per_quiven);
}

}  // namespace

namespace methods {

// The parameters are ignored, so no input is refused. The two ledger reads are separate calls: a
// transfer between them can show in the live figures and not in the stats.
MethodResult get_network_stats(LedgerState& state, const json::Value&) {
    const NetworkStats stats = state.network_stats();
    // Counter, uptime, pending count and the rate per whole second of uptime, read as for
    // /metrics; NetworkStats::tps divides by exact seconds instead.
    const PerformanceMetrics live = performance_metrics(state);

    json::Object fees;
    fees.set("avgFee", base_fee_lamports);
    fees.set("baseFee", base_fee_lamports);
    fees.set("savingsVsSolana", fmt::format("{}%", savings_percent));

    json::Object supply;
    supply.set("circulating", stats.circulating_supply);
    supply.set("total", stats.total_supply);

    json::Object tps;
    tps.set("current", live.tps_current);
    // One constant goes out twice: as a double for max, in its own type for target.
    tps.set("max", static_cast<double>(target_tps));
    tps.set("target", target_tps);

    json::Object transactions;
    transactions.set("last24h", live.confirmed_transactions_24h);
    transactions.set("pending", live.pending_transactions);
    transactions.set("total", stats.total_transactions);

    json::Object result;
    result.set("blockHeight", stats.block_height);
    result.set("epoch", stats.epoch);
    result.set("fees", std::move(fees));
    result.set("health", health_status_name(stats.health));
    result.set("network", network_name);
    result.set("slot", stats.slot);
    result.set("supply", std::move(supply));
    result.set("tps", std::move(tps));
    result.set("transactions", std::move(transactions));
    result.set("uptime", live.uptime_seconds);
    result.set("validators", stats.active_validators);
    result.set("version", rpc_version);
    return json::Value(std::move(result));
}

namespace {

json::Value build_fee_comparison() {
    json::Object quiven;
    quiven.set("baseFee", base_fee_lamports);
    quiven.set("baseFeeQUIVEN", in_whole_coins(base_fee_lamports));
    quiven.set("nftMint", quiven_nft_mint);
    quiven.set("tokenCreation", token_creation_fee_lamports);

    json::Object solana;
    solana.set("baseFee", solana_base_fee);
    solana.set("baseFeeSOL", in_whole_coins(solana_base_fee));
    solana.set("nftMint", solana_nft_mint);
    solana.set("tokenCreation", solana_token_creation);

    json::Object comparison;
    comparison.set("quiven", std::move(quiven));
    comparison.set("solana", std::move(solana));

    json::Object savings;
    savings.set("per1000000Transactions", savings_per_transaction * 1000000);
    savings.set("per1000Transactions", savings_per_transaction * 1000);
    savings.set("perTransaction", savings_per_transaction);
    // The percentage is already whole, so this text reads "5.0%" while the message above reads
    // "5%".
    savings.set("percent", fmt::format("{:.1f}%", static_cast<double>(savings_percent)));

    json::Object result;
    result.set("comparison", std::move(comparison));
    result.set("message", fmt::format("Quiven is {}% cheaper than Solana!", savings_percent));
    result.set("savings", std::move(savings));
    return json::Value(std::move(result));
}

}  // namespace

MethodResult get_fee_comparison(LedgerState&, const json::Value&) {
    // Built on the first call; the language makes that initialisation happen once even when
    // threads race for it. The value is const, so each answer is a copy and cannot alter the kept
    // one.
    static const json::Value fee_comparison = build_fee_comparison();
    return fee_comparison;
}

}  // namespace methods

}  // namespace quiven
