#include <benchmark/benchmark.h>

#include <limits>
#include <memory>
#include <string>

#include "state/constants.hpp"
#include "state/identifiers.hpp"
#include "state/ledger_state.hpp"

using namespace quiven;

namespace {

constexpr std::uint64_t plenty = std::numeric_limits<std::uint64_t>::max() / 4;

// One ledger per run, built by thread 0 before the timed loop (whose start all threads wait for).
std::shared_ptr<LedgerState> bench_state;

void prepare(benchmark::State& state) {
    if (state.thread_index() != 0) return;
    bench_state = LedgerState::new_state();
    for (int t = 0; t < state.threads(); ++t) {
        bench_state->airdrop("bench-sender-" + std::to_string(t), plenty);
        bench_state->airdrop("bench-recipient-" + std::to_string(t), plenty);
    }
}

void finish(benchmark::State& state) {
    if (state.thread_index() == 0) bench_state.reset();
}

// All threads move lamports between the same two accounts: the contended case.
void run_transfers(benchmark::State& state, const TransferRequest& request) {
    for (auto _ : state) {
        auto outcome = bench_state->process_transaction(request);
        if (!outcome) state.SkipWithError("transfer refused");
        benchmark::DoNotOptimize(outcome);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ProcessTransactionSamePair(benchmark::State& state) {
    prepare(state);
    run_transfers(state, TransferRequest{"bench-sender-0", "bench-recipient-0", 1, base_fee_lamports});
    finish(state);
}
BENCHMARK(BM_ProcessTransactionSamePair)->Threads(1)->Threads(2)->UseRealTime();

// Each thread has its own pair of accounts: how far the write path scales with threads.
void BM_ProcessTransactionOwnPair(benchmark::State& state) {
    prepare(state);
    const std::string suffix = std::to_string(state.thread_index());
    run_transfers(state, TransferRequest{"bench-sender-" + suffix, "bench-recipient-" + suffix, 1, base_fee_lamports});
    finish(state);
}
BENCHMARK(BM_ProcessTransactionOwnPair)->Threads(1)->Threads(2)->UseRealTime();

void BM_GetBalance(benchmark::State& state) {
    prepare(state);
    for (auto _ : state) benchmark::DoNotOptimize(bench_state->get_balance(genesis_address));
    state.SetItemsProcessed(state.iterations());
    finish(state);
}
BENCHMARK(BM_GetBalance)->UseRealTime();
BENCHMARK(BM_GetBalance)->Threads(2)->UseRealTime();

void BM_GetBalanceUnknown(benchmark::State& state) {
    prepare(state);
    for (auto _ : state) benchmark::DoNotOptimize(bench_state->get_balance("no-such-account"));
    state.SetItemsProcessed(state.iterations());
    finish(state);
}
BENCHMARK(BM_GetBalanceUnknown)->UseRealTime();

// Part of every transfer's cost: 64 random bytes and their Base58 text.
void BM_GenerateSignature(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(generate_signature());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GenerateSignature);

// dev_advanceSlots [10000] on an idle ledger, without the HTTP round trip.
void BM_AdvanceSlots10000(benchmark::State& state) {
    auto ledger = LedgerState::new_state();
    ledger->keep_blocks();
    for (auto _ : state) benchmark::DoNotOptimize(ledger->advance_slots(10000));
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_AdvanceSlots10000)->Unit(benchmark::kMillisecond);

// A transfer while blocks are kept (--slot-time, --dev): against BM_ProcessTransactionOwnPair.
void BM_ProcessTransactionKeepingBlocks(benchmark::State& state) {
    prepare(state);
    if (state.thread_index() == 0) bench_state->keep_blocks();
    const std::string t = std::to_string(state.thread_index());
    run_transfers(state, TransferRequest{"bench-sender-" + t, "bench-recipient-" + t, 1, base_fee_lamports});
    finish(state);
}
BENCHMARK(BM_ProcessTransactionKeepingBlocks)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace
