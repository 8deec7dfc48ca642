// POST / bodies that grow toward the 2 MiB limit, in the shapes that are costly to read,
// echo or answer. Each runs at sizes from 32 KiB to 2 MiB: bytes per second that stay about
// the same across the sizes show a cost linear in the body (N log N at most for key sorts).
#include <benchmark/benchmark.h>

#include <string>

#include "handlers/rpc.hpp"
#include "handlers/websocket.hpp"
#include "rpc_post.hpp"
#include "state/ledger_state.hpp"

using namespace quiven;

namespace {

std::string zeros(std::size_t bytes) {
    std::string out = "[0";
    while (out.size() + 2 < bytes) out += ",0";
    return out + "]";
}

std::string key(std::size_t i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\"k%07zu\"", i);
    return buf;
}

// Each builds an `id` of about `bytes` bytes.
std::string deep_id(std::size_t bytes) {
    std::string id = zeros(bytes);
    for (int i = 0; i < 120; ++i) id = R"({"b":0,"a":)" + id + "}";
    return id;
}

std::string descending_keys_id(std::size_t bytes) {
    const std::size_t n = bytes / 13;
    std::string id = "{";
    for (std::size_t i = n; i-- > 0;) id += key(i) + (i ? ":0," : ":0");
    return id + "}";
}

std::string duplicate_keys_id(std::size_t bytes) {
    std::string id = R"({"a":0)";
    while (id.size() + 6 < bytes) id += R"(,"a":1)";
    return id + "}";
}

std::string small_objects_id(std::size_t bytes) {
    std::string id = R"([{"b":1,"a":0})";
    while (id.size() + 15 < bytes) id += R"(,{"b":1,"a":0})";
    return id + "]";
}

std::string escaped_string_id(std::size_t bytes) {
    std::string id = "\"";
    while (id.size() + 21 < bytes) id += R"(a\n\u0001\/\u00e9\"\\)";
    return id + "\"";
}

using IdShape = std::string (*)(std::size_t);

void run_echo(benchmark::State& s, IdShape shape) {
    static auto state = LedgerState::new_state();
    // Room for the envelope and the nesting: the largest size stays under the 2 MiB limit.
    const auto bytes = static_cast<std::size_t>(s.range(0)) - 4096;
    HttpRequest req = rpc_post(R"({"jsonrpc":"2.0","method":"getFoo","id":)" + shape(bytes) + "}");
    for (auto _ : s) {
        HttpResponse response;
        rpc_endpoint(*state, req, response);
        benchmark::DoNotOptimize(response);
    }
    s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * req.body.size()));
}

#define ECHO_BENCH(name, shape)                            \
    void name(benchmark::State& s) { run_echo(s, shape); } \
    BENCHMARK(name)->RangeMultiplier(4)->Range(32 << 10, 2 << 20)->Unit(benchmark::kMillisecond)

ECHO_BENCH(BM_EchoDeepId, deep_id);
ECHO_BENCH(BM_EchoDescendingKeysId, descending_keys_id);
ECHO_BENCH(BM_EchoDuplicateKeysId, duplicate_keys_id);
ECHO_BENCH(BM_EchoSmallObjectsId, small_objects_id);
ECHO_BENCH(BM_EchoEscapedStringId, escaped_string_id);

// The WebSocket acknowledgement goes through the same echo.
void BM_SubscribeDeepId(benchmark::State& s) {
    const std::string text =
        R"({"jsonrpc":"2.0","method":"subscribe","id":)" + deep_id(static_cast<std::size_t>(s.range(0)) - 4096) + "}";
    for (auto _ : s) benchmark::DoNotOptimize(websocket_reply(text));
    s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * text.size()));
}
BENCHMARK(BM_SubscribeDeepId)->RangeMultiplier(4)->Range(32 << 10, 2 << 20)->Unit(benchmark::kMillisecond);

// getMultipleAccounts has no cap: one short funded address repeated, the largest answer
// per byte of request.
void BM_GetMultipleAccountsRepeated(benchmark::State& s) {
    static auto state = [] {
        auto st = LedgerState::new_state();
        st->airdrop("m", 5);
        return st;
    }();
    std::string body = R"({"jsonrpc":"2.0","id":1,"method":"getMultipleAccounts","params":[["m")";
    while (body.size() + 64 < static_cast<std::size_t>(s.range(0))) body += R"(,"m")";
    HttpRequest req = rpc_post(body + "]]}");
    for (auto _ : s) {
        HttpResponse response;
        rpc_endpoint(*state, req, response);
        benchmark::DoNotOptimize(response);
    }
    s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * req.body.size()));
}
BENCHMARK(BM_GetMultipleAccountsRepeated)->RangeMultiplier(4)->Range(32 << 10, 2 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
