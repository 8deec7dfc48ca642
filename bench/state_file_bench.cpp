#include <benchmark/benchmark.h>
#include <zlib.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "state/identifiers.hpp"
#include "state/ledger_snapshot.hpp"
#include "state/state_file.hpp"

using namespace quiven;

namespace {

// A ledger of one million stored transfers among ten thousand accounts, made by the
// ledger's own operations (87-88 character signatures, 45-character addresses). Built once.
const LedgerState& million_ledger() {
    static const std::shared_ptr<LedgerState> ledger = [] {
        constexpr std::size_t accounts = 10000;
        constexpr std::size_t transactions = 1000000;
        auto state = LedgerState::new_state();
        std::vector<std::string> addresses;
        for (std::size_t i = 0; i < accounts; ++i) {
            addresses.push_back("bench" + std::to_string(100000 + i) + std::string(34, 'x'));
            state->airdrop(addresses.back(), 1000000000000);
        }
        for (std::size_t i = 0; i < transactions; ++i) {
            state->process_transaction(TransferRequest{addresses[i % accounts], addresses[(i * 7 + 1) % accounts],
                                                       1000 + i % 1000, std::nullopt});
        }
        return state;
    }();
    return *ledger;
}

// QUIVEN_BENCH_DIR picks the disk the files go to; the default is the temporary directory.
std::string bench_path() {
    const char* dir = std::getenv("QUIVEN_BENCH_DIR");
    const std::filesystem::path base =
        dir && *dir ? std::filesystem::path(dir) : std::filesystem::temp_directory_path();
    return (base / ("quiven-bench-" + std::to_string(::getpid()) + ".qvs")).string();
}

void BM_EncodeMillionTransactions(benchmark::State& state) {
    const LedgerState& ledger = million_ledger();
    for (auto _ : state) {
        std::string bytes = LedgerSnapshot::encode(ledger);
        benchmark::DoNotOptimize(bytes.data());
        state.counters["MiB"] = static_cast<double>(bytes.size()) / (1 << 20);
    }
}
BENCHMARK(BM_EncodeMillionTransactions)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The whole save: encode, write beside the file, fsync, rename, fsync the directory.
void BM_SaveMillionTransactions(benchmark::State& state) {
    const LedgerState& ledger = million_ledger();
    const std::string path = bench_path();
    for (auto _ : state) {
        if (auto error = save_state_file(ledger, path)) state.SkipWithError(error->c_str());
    }
    std::filesystem::remove(path);
}
BENCHMARK(BM_SaveMillionTransactions)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The whole load: read the file, check it, build the ledger (and free it, outside the timing).
void BM_LoadMillionTransactions(benchmark::State& state) {
    const std::string path = bench_path();
    if (auto error = save_state_file(million_ledger(), path)) {
        state.SkipWithError(error->c_str());
        return;
    }
    for (auto _ : state) {
        auto loaded = load_state_file(path);
        state.PauseTiming();
        if (!loaded) state.SkipWithError("load refused");
        loaded = std::shared_ptr<LedgerState>();
        state.ResumeTiming();
    }
    std::filesystem::remove(path);
}
BENCHMARK(BM_LoadMillionTransactions)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The state file's checksum, zlib's CRC-32 (crc32_of in ledger_snapshot.cpp), over 64 MiB of
// bytes that change: its share of a save or a load of BM_*MillionTransactions.
const std::string& checksummed_bytes() {
    static const std::string bytes = [] {
        std::string b(64 << 20, '\0');
        std::uint64_t n = 88172645463325252ull;
        for (char& c : b) {
            n ^= n << 13;
            n ^= n >> 7;
            n ^= n << 17;
            c = static_cast<char>(n);
        }
        return b;
    }();
    return bytes;
}

void BM_StateFileCrc32(benchmark::State& state) {
    const std::string& bytes = checksummed_bytes();
    for (auto _ : state) {
        benchmark::DoNotOptimize(crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_StateFileCrc32)->Unit(benchmark::kMillisecond);

}  // namespace
