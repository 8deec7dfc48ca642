/*
 * Times how long the server takes to answer three JSON-RPC reads and to make one transaction
 * notification. The request bodies come from request_body, which draws on a shared fixture whose
 * constructor runs one transfer, so a signature and a record exist to ask for. BM_WriteAnswer
 * calls handle_rpc once and times only the JSON writer on the parsed result, while
 * BM_BuildAndWriteAnswer times handle_rpc itself on the same request.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "handlers/rpc.hpp"
#include "handlers/websocket.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "state/constants.hpp"
#include "state/ledger_state.hpp"

using namespace quiven;

namespace {

// The answers clients ask for most, each measured twice: the compact writer alone on the
// finished envelope read back as a value, and the whole answer (dispatch, the method,
// writing it).

RpcRequest request_of(const std::string& body) {
    // The body must be valid JSON and a valid request, because both results are dereferenced
    // without a test.
    auto parsed = json::parse(body);
    auto request = read_rpc_request(*parsed);
    return std::move(*request);
}

// params goes in as raw JSON, so the caller supplies the brackets: getBalance with ["a"] ends in
// "method":"getBalance","params":["a"]}.
std::string call(const char* method, const std::string& params) {
    return std::string(R"({"jsonrpc":"2.0","id":1,"method":")") + method + R"(","params":)" + params + "}";
}

// Adds quotes but escapes nothing, so text must hold no quote or backslash.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// One ledger for all answer benchmarks, holding one stored transfer to read back.
struct Fixture {
    std::shared_ptr<LedgerState> state = LedgerState::new_state();
    std::string signature;
    TransactionRecord record;

    Fixture() {
        auto outcome =
            state->process_transaction(TransferRequest{genesis_address, "bench-recipient", 1000, base_fee_lamports});
        signature = outcome->signature_text();
        // The record is copied out inside the callback, so the notification benchmark can use it
        // after the read has ended.
        state->read_transaction(signature, [&](const TransactionRecord& r) { record = r; });
    }
};

Fixture& fixture() {
    // Built on the first call and then shared, so the transfer runs once per process.
    static Fixture f;
    return f;
}

std::string request_body(const std::string& which) {
    const auto& f = fixture();
    if (which == "getBalance") return call("getBalance", "[" + quoted(genesis_address) + "]");
    if (which == "getAccountInfo") return call("getAccountInfo", "[" + quoted(genesis_address) + "]");
    // Every other name ends up here, so a mistyped one would measure getTransaction.
    return call("getTransaction", "[" + quoted(f.signature) + "]");
}

void BM_WriteAnswer(benchmark::State& s, const std::string& which) {
    auto request = request_of(request_body(which));
    std::string text;
    handle_rpc(*fixture().state, request, text);
    const json::Value envelope = *json::parse(text);
    std::string out;
    for (auto _ : s) {
        // Clearing keeps the string's storage, so later passes time the writing and not the growth
        // of the buffer.
        out.clear();
        json::write(out, envelope);
        benchmark::DoNotOptimize(out.data());
    }
    s.SetItemsProcessed(s.iterations());
    s.SetBytesProcessed(s.iterations() * static_cast<std::int64_t>(out.size()));
}
BENCHMARK_CAPTURE(BM_WriteAnswer, getBalance, std::string("getBalance"));
BENCHMARK_CAPTURE(BM_WriteAnswer, getAccountInfo, std::string("getAccountInfo"));
BENCHMARK_CAPTURE(BM_WriteAnswer, getTransaction, std::string("getTransaction"));

void BM_BuildAndWriteAnswer(benchmark::State& s, const std::string& which) {
    auto request = request_of(request_body(which));
    auto& state = *fixture().state;
    std::string out;
    for (auto _ : s) {
        out.clear();
        handle_rpc(state, request, out);
        benchmark::DoNotOptimize(out.data());
    }
    s.SetItemsProcessed(s.iterations());
}
BENCHMARK_CAPTURE(BM_BuildAndWriteAnswer, getBalance, std::string("getBalance"));
BENCHMARK_CAPTURE(BM_BuildAndWriteAnswer, getAccountInfo, std::string("getAccountInfo"));
BENCHMARK_CAPTURE(BM_BuildAndWriteAnswer, getTransaction, std::string("getTransaction"));

// Built and written once per subscriber for every transfer today.
void BM_TransactionNotification(benchmark::State& s) {
    const auto& record = fixture().record;
    for (auto _ : s) benchmark::DoNotOptimize(transaction_notification(record));
    s.SetItemsProcessed(s.iterations());
}
BENCHMARK(BM_TransactionNotification);

}  // namespace
