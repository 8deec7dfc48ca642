#include <benchmark/benchmark.h>

#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>

#include "state/constants.hpp"
#include "state/ledger_state.hpp"

using namespace quiven;

namespace {

constexpr std::uint64_t ample = std::numeric_limits<std::uint64_t>::max() / 4;

// A --dev ledger holding `transfers` stored transfers, built once per size and kept for
// the whole run: the million-transfer one takes seconds to build.
LedgerState& ledger_with(std::int64_t transfers) {
    static std::shared_ptr<LedgerState> small;
    static std::shared_ptr<LedgerState> large;
    auto& slot = transfers == 0 ? small : large;
    if (!slot) {
        slot = LedgerState::new_state();
        slot->airdrop("dev-sender", ample);
        const TransferRequest request{"dev-sender", "dev-recipient", 1, base_fee_lamports};
        for (std::int64_t i = 0; i < transfers; ++i) (void)slot->process_transaction(request);
        slot->enable_dev();
    }
    return *slot;
}

void transfer(LedgerState& ledger, int n) {
    const TransferRequest request{"dev-sender", "dev-recipient", 1, base_fee_lamports};
    for (int i = 0; i < n; ++i) {
        auto outcome = ledger.process_transaction(request);
        benchmark::DoNotOptimize(outcome);
    }
}

// dev_snapshot then dev_releaseSnapshot with nothing in between: the cost of a snapshot,
// on an empty ledger and on one holding a million transfers.
void BM_DevSnapshotAndRelease(benchmark::State& state) {
    LedgerState& ledger = ledger_with(state.range(0));
    for (auto _ : state) {
        const std::uint64_t id = ledger.take_snapshot();
        ledger.release_snapshot(id);
    }
}
BENCHMARK(BM_DevSnapshotAndRelease)->Arg(0)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

// dev_revert after 1,000 transfers since the snapshot; only the revert is timed.
void BM_DevRevertAfter1000Transfers(benchmark::State& state) {
    LedgerState& ledger = ledger_with(state.range(0));
    const std::uint64_t id = ledger.take_snapshot();
    for (auto _ : state) {
        transfer(ledger, 1000);
        const auto start = std::chrono::steady_clock::now();
        const bool reverted = ledger.revert_to_snapshot(id);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!reverted) state.SkipWithError("revert refused");
    }
    ledger.release_snapshot(id);
}
BENCHMARK(BM_DevRevertAfter1000Transfers)->Arg(0)->Arg(1'000'000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The write path with and without a snapshot held (the journal is emptied by a revert
// outside the timing every 2^16 transfers, so it does not grow for the whole run).
void BM_DevProcessTransaction(benchmark::State& state) {
    LedgerState& ledger = ledger_with(0);
    const bool held = state.range(0) != 0;
    const std::uint64_t id = held ? ledger.take_snapshot() : 0;
    const TransferRequest request{"dev-sender", "dev-recipient", 1, base_fee_lamports};
    std::uint64_t n = 0;
    for (auto _ : state) {
        auto outcome = ledger.process_transaction(request);
        benchmark::DoNotOptimize(outcome);
        if (held && (++n & 0xffff) == 0) {
            state.PauseTiming();
            ledger.revert_to_snapshot(id);
            state.ResumeTiming();
        }
    }
    if (held) {
        ledger.revert_to_snapshot(id);
        ledger.release_snapshot(id);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DevProcessTransaction)->ArgName("snapshot_held")->Arg(0)->Arg(1);

std::size_t resident_bytes() {
    long pages = 0;
    long resident = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return static_cast<std::size_t>(resident) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// 100,000 cycles of snapshot, 10 transfers, revert: the resident memory afterwards against
// before (counter rss_growth_kib).
void BM_DevCycleMemory(benchmark::State& state) {
    LedgerState& ledger = ledger_with(0);
    const std::size_t before = resident_bytes();
    for (auto _ : state) {
        const std::uint64_t id = ledger.take_snapshot();
        transfer(ledger, 10);
        ledger.revert_to_snapshot(id);
        ledger.release_snapshot(id);
    }
    const std::size_t after = resident_bytes();
    state.counters["rss_growth_kib"] =
        static_cast<double>(static_cast<long long>(after) - static_cast<long long>(before)) / 1024.0;
}
BENCHMARK(BM_DevCycleMemory)->Iterations(100'000)->Unit(benchmark::kMicrosecond);

}  // namespace
