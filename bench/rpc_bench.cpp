/*
 * Times JSON-RPC requests passed straight to rpc_endpoint, then the JSON parser and the number
 * writer on their own. Each request benchmark builds its HttpRequest before the loop and reuses
 * it, while every pass gets a fresh HttpResponse, so making and freeing that response is part of
 * the time.
 */
#include <benchmark/benchmark.h>

#include "handlers/rpc.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "rpc_post.hpp"
#include "state/constants.hpp"
#include "state/ledger_state.hpp"

using namespace quiven;

namespace {

// The whole POST / path minus the socket: content type, parse, envelope, dispatch, write.
void BM_RpcGetBalance(benchmark::State& s) {
    // Static, so both threads of the two-thread run read the same ledger.
    static auto state = LedgerState::new_state();
    HttpRequest req = rpc_post(std::string(R"({"jsonrpc":"2.0","id":1,"method":"getBalance","params":[")") +
                               genesis_address + "\"]}");
    for (auto _ : s) {
        HttpResponse response;
        rpc_endpoint(*state, req, response);
        benchmark::DoNotOptimize(response);
    }
    s.SetItemsProcessed(s.iterations());
}
BENCHMARK(BM_RpcGetBalance)->ThreadRange(1, 2)->UseRealTime();

void BM_RpcSendTransaction(benchmark::State& s) {
    // The ledger outlives a single run of this function, so transfers stored by earlier runs are
    // still there when a later one starts.
    static auto state = LedgerState::new_state();
    HttpRequest req = rpc_post(std::string(R"({"jsonrpc":"2.0","id":1,"method":"sendTransaction","params":[")") +
                               genesis_address + R"(","bench-recipient",1000]})");
    for (auto _ : s) {
        HttpResponse response;
        rpc_endpoint(*state, req, response);
        benchmark::DoNotOptimize(response);
    }
    s.SetItemsProcessed(s.iterations());
}
BENCHMARK(BM_RpcSendTransaction)->ThreadRange(1, 2)->UseRealTime();

void BM_JsonParseRequest(benchmark::State& s) {
    std::string body =
        R"({"jsonrpc":"2.0","id":1,"method":"sendTransaction","params":["aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",1000]})";
    for (auto _ : s) {
        benchmark::DoNotOptimize(json::parse(body));
    }
}
BENCHMARK(BM_JsonParseRequest);

void BM_JsonWriteDouble(benchmark::State& s) {
    std::string out;
    for (auto _ : s) {
        out.clear();
        // A small fraction and a whole number go into one buffer, so the reported time covers the
        // pair.
        json::write_double(out, 4.75e-6);
        json::write_double(out, 207000.0);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_JsonWriteDouble);

}  // namespace
