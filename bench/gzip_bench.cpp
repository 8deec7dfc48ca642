#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/gzip.hpp"

using namespace quiven;

namespace {

// The server's gzip_compress (zlib, level 6) on answers of the sizes our clients get (32 B to
// 16 KiB of JSON), with the compressed size, so speed is not bought with size. zlib is the one
// deflate library: libdeflate, measured here beside it, took about 1.5-1.8 times as long up to
// 64 B, the sizes of the common answers, was ahead only from 4 KiB, and made other bytes.

// Account records with numbers that change from one to the next, as a getMultipleAccounts
// answer carries, cut to `bytes`.
std::string json_answer(std::size_t bytes) {
    std::string body = R"({"jsonrpc":"2.0","id":1,"result":[)";
    std::uint64_t n = 88172645463325252ull;
    while (body.size() < bytes) {
        n ^= n << 13;
        n ^= n >> 7;
        n ^= n << 17;
        body += R"({"address":"qvenx1)" + std::to_string(n) + R"(","balance":)" + std::to_string(n % 1000000007) +
                R"(,"nonce":)" + std::to_string(n % 97) + "},";
    }
    body.resize(bytes);
    return body;
}

template <std::optional<std::string> (*Compress)(std::string_view)>
void run(benchmark::State& s) {
    const std::string body = json_answer(static_cast<std::size_t>(s.range(0)));
    std::size_t compressed = 0;
    for (auto _ : s) {
        auto out = Compress(body);
        compressed = out ? out->size() : 0;
        benchmark::DoNotOptimize(out);
    }
    s.counters["out_bytes"] = static_cast<double>(compressed);
    s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * body.size()));
}

void BM_GzipZlib(benchmark::State& s) { run<&gzip_compress>(s); }

BENCHMARK(BM_GzipZlib)->RangeMultiplier(4)->Range(32, 16 << 10);

}  // namespace
