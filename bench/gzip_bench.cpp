#include <benchmark/benchmark.h>
#include <libdeflate.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/gzip.hpp"

using namespace quiven;

namespace {

// The two deflate libraries linked into the server, on answers of the sizes our clients get
// (32 B to 16 KiB of JSON), at the level gzip answers use (zlib's default, 6). The zlib side
// is the server's own gzip_compress; the libdeflate side keeps one compressor per thread the
// same way. Each reports the compressed size, so speed is not bought with size.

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

std::optional<std::string> libdeflate_gzip(std::string_view data) {
    struct Compressor {
        libdeflate_compressor* handle = libdeflate_alloc_compressor(6);
        ~Compressor() { libdeflate_free_compressor(handle); }
    };
    thread_local Compressor compressor;
    if (compressor.handle == nullptr) return std::nullopt;
    std::string out(libdeflate_gzip_compress_bound(compressor.handle, data.size()), '\0');
    const std::size_t n = libdeflate_gzip_compress(compressor.handle, data.data(), data.size(), out.data(), out.size());
    if (n == 0) return std::nullopt;
    out.resize(n);
    return out;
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
void BM_GzipLibdeflate(benchmark::State& s) { run<&libdeflate_gzip>(s); }

BENCHMARK(BM_GzipZlib)->RangeMultiplier(4)->Range(32, 16 << 10);
BENCHMARK(BM_GzipLibdeflate)->RangeMultiplier(4)->Range(32, 16 << 10);

}  // namespace
