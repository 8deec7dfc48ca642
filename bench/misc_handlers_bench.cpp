#include <benchmark/benchmark.h>

#include "handlers/methods.hpp"
#include "handlers/status.hpp"
#include "json/writer.hpp"
#include "state/ledger_state.hpp"

using namespace quiven;

namespace {

// The largest getBlocks answer: 501 slot numbers, built and written.
void BM_GetBlocksLargestSpan(benchmark::State& bench) {
    auto state = LedgerState::new_state();
    const json::Value params(json::Array{0, 10000});
    for (auto _ : bench) {
        auto result = methods::get_blocks(*state, params);
        benchmark::DoNotOptimize(json::to_string(result.value()));
    }
}
BENCHMARK(BM_GetBlocksLargestSpan);

void BM_GetSwapQuote(benchmark::State& bench) {
    auto state = LedgerState::new_state();
    const json::Value params(json::Array{"QUIVEN", "DURAZA", 1000000000});
    for (auto _ : bench) {
        auto result = methods::get_swap_quote(*state, params);
        benchmark::DoNotOptimize(json::to_string(result.value()));
    }
}
BENCHMARK(BM_GetSwapQuote);

// Counts the accounts shard by shard: its cost grows with the shard count, not the entries.
void BM_NetworkStatsAndStatusBody(benchmark::State& bench) {
    auto state = LedgerState::new_state();
    for (int i = 0; i < 10000; ++i) state->airdrop("a" + std::to_string(i), 0);
    for (auto _ : bench) benchmark::DoNotOptimize(json::to_string(to_json(state->network_stats())));
}
BENCHMARK(BM_NetworkStatsAndStatusBody);

}  // namespace
