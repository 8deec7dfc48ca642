// POST / bodies that grow toward the 2 MiB limit, in the shapes that are costly to read,
// echo or answer. Each runs at sizes from 32 KiB to 2 MiB: bytes per second that stay about
// the same across the sizes show a cost linear in the body (N log N at most for key sorts).
// The counter peak_per_body_byte is the most heap one request held at once (its answer
// included), per byte of its body.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "handlers/rpc.hpp"
#include "handlers/websocket.hpp"
#include "rpc_post.hpp"
#include "state/ledger_state.hpp"

using namespace quiven;

namespace {

// Heap bytes held, counted only while a request is measured: the replaced operator new and
// delete below cost every other benchmark one relaxed load.
std::atomic<bool> counting{false};
std::atomic<std::int64_t> held{0};
std::atomic<std::int64_t> peak{0};

void count(void* p, bool allocated) {
    if (p == nullptr || !counting.load(std::memory_order_relaxed)) return;
    const auto bytes = static_cast<std::int64_t>(malloc_usable_size(p));
    const std::int64_t now =
        held.fetch_add(allocated ? bytes : -bytes, std::memory_order_relaxed) + (allocated ? bytes : -bytes);
    std::int64_t high = peak.load(std::memory_order_relaxed);
    while (now > high && !peak.compare_exchange_weak(high, now, std::memory_order_relaxed)) {
    }
}

}  // namespace

void* operator new(std::size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    count(p, true);
    return p;
}
void operator delete(void* p) noexcept {
    count(p, false);
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

// The most heap `request` held at once, per byte of `body_bytes`.
template <class Request>
double peak_per_byte(Request request, std::size_t body_bytes) {
    held.store(0);
    peak.store(0);
    counting.store(true);
    request();
    counting.store(false);
    return static_cast<double>(peak.load()) / static_cast<double>(body_bytes);
}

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

// Ids of a great many tiny arrays and objects: as a tree each costs a node and an
// allocation, many times its text.
std::string repeated(std::string_view item, std::size_t bytes) {
    std::string id = "[";
    id += item;
    while (id.size() + item.size() + 2 < bytes) {
        id += ',';
        id += item;
    }
    return id + "]";
}

std::string empty_arrays_id(std::size_t bytes) { return repeated("[]", bytes); }

std::string arrays_of_zero_id(std::size_t bytes) { return repeated("[[0]]", bytes); }

std::string tiny_containers_id(std::size_t bytes) { return repeated(R"([{},[],{"b":[],"a":[0]}])", bytes); }

// Arrays nested as deep as the reader allows an id, each level a run of empty arrays.
std::string deep_arrays_id(std::size_t bytes) {
    constexpr int depth = 127;
    const std::string run = repeated("[]", bytes / depth);
    std::string id = "[]";
    for (int i = 1; i < depth; ++i) id = "[" + run.substr(1, run.size() - 2) + "," + id + "]";
    return id;
}

using IdShape = std::string (*)(std::size_t);

// The heap one answer holds at its peak per byte of the body, then the time to answer it.
void run_request(benchmark::State& s, const HttpRequest& req) {
    static auto state = LedgerState::new_state();
    s.counters["peak_per_body_byte"] = peak_per_byte(
        [&] {
            HttpResponse response;
            rpc_endpoint(*state, req, response);
        },
        req.body.size());
    for (auto _ : s) {
        HttpResponse response;
        rpc_endpoint(*state, req, response);
        benchmark::DoNotOptimize(response);
    }
    s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * req.body.size()));
}

void run_echo(benchmark::State& s, IdShape shape) {
    // Room for the envelope and the nesting: the largest size stays under the 2 MiB limit.
    const auto bytes = static_cast<std::size_t>(s.range(0)) - 4096;
    run_request(s, rpc_post(R"({"jsonrpc":"2.0","method":"getFoo","id":)" + shape(bytes) + "}"));
}

#define ECHO_BENCH(name, shape)                            \
    void name(benchmark::State& s) { run_echo(s, shape); } \
    BENCHMARK(name)->RangeMultiplier(4)->Range(32 << 10, 2 << 20)->Unit(benchmark::kMillisecond)

ECHO_BENCH(BM_EchoDeepId, deep_id);
ECHO_BENCH(BM_EchoDescendingKeysId, descending_keys_id);
ECHO_BENCH(BM_EchoDuplicateKeysId, duplicate_keys_id);
ECHO_BENCH(BM_EchoSmallObjectsId, small_objects_id);
ECHO_BENCH(BM_EchoEscapedStringId, escaped_string_id);
ECHO_BENCH(BM_EchoEmptyArraysId, empty_arrays_id);
ECHO_BENCH(BM_EchoArraysOfZeroId, arrays_of_zero_id);
ECHO_BENCH(BM_EchoTinyContainersId, tiny_containers_id);
ECHO_BENCH(BM_EchoDeepArraysId, deep_arrays_id);

// Bodies whose params hold a great many tiny arrays and objects, at the first position
// (where a method may look) or beyond it, and a batch: a top-level array of many small
// requests, which is refused as a whole.
using BodyShape = std::string (*)(std::size_t);

void run_body(benchmark::State& s, BodyShape shape) {
    run_request(s, rpc_post(shape(static_cast<std::size_t>(s.range(0)) - 4096)));
}

std::string params_body(std::string_view method, std::string_view params) {
    return R"({"jsonrpc":"2.0","id":1,"method":")" + std::string(method) + R"(","params":)" + std::string(params) + "}";
}

std::string params_of_arrays_of_zero(std::size_t bytes) {
    return params_body("getMultipleAccounts", repeated("[0]", bytes));
}

std::string first_param_of_arrays_of_zero(std::size_t bytes) {
    return params_body("getMultipleAccounts", "[" + repeated("[0]", bytes) + "]");
}

std::string params_of_zeros(std::size_t bytes) { return params_body("getBalance", repeated("0", bytes)); }

std::string params_of_empty_objects(std::size_t bytes) { return params_body("getBalance", repeated("{}", bytes)); }

std::string params_of_empty_arrays(std::size_t bytes) { return params_body("getBalance", repeated("[]", bytes)); }

std::string params_of_small_objects(std::size_t bytes) {
    return params_body("createToken", repeated(R"({"a":[0]})", bytes));
}

std::string first_param_of_strings(std::size_t bytes) {
    return params_body("getSignatureStatuses", "[" + repeated(R"("")", bytes) + "]");
}

std::string batch(std::size_t bytes) {
    return repeated(R"({"jsonrpc":"2.0","id":1,"method":"getBalance","params":["a"]})", bytes);
}

// Lists of strings where a method reads every one (none of them found: each answered by a
// null, the answer about the request's size): empty, short and signature- or
// address-long, strings mixed with escapes and other values, a list at a later position,
// a request in array form, and a batch of such requests.
std::string signatures_of(std::string_view item, std::size_t bytes) {
    return params_body("getSignatureStatuses", "[" + repeated(item, bytes) + "]");
}

std::string first_param_of_short_strings(std::size_t bytes) { return signatures_of(R"("a")", bytes); }

std::string first_param_of_signatures(std::size_t bytes) {
    return signatures_of('"' + std::string(88, 's') + '"', bytes);
}

std::string first_param_of_mixed_strings(std::size_t bytes) {
    return signatures_of(R"("",0,"ab\u0041\n",[],"",null,{"a":""},"s")", bytes);
}

std::string first_param_of_empty_addresses(std::size_t bytes) {
    return params_body("getMultipleAccounts", "[" + repeated(R"("")", bytes) + "]");
}

std::string first_param_of_addresses(std::size_t bytes) {
    return params_body("getMultipleAccounts", "[" + repeated('"' + std::string(44, 'm') + '"', bytes) + "]");
}

std::string second_param_of_strings(std::size_t bytes) {
    return params_body("getSignatureStatuses", "[[]," + repeated(R"("")", bytes) + "]");
}

std::string array_request_of_strings(std::size_t bytes) {
    return R"(["2.0",1,"getSignatureStatuses",[)" + repeated(R"("")", bytes) + "]]";
}

std::string batch_of_string_lists(std::size_t bytes) {
    return repeated(params_body("getSignatureStatuses", "[" + repeated(R"("")", 200) + "]"), bytes);
}

#define BODY_BENCH(name, shape)                            \
    void name(benchmark::State& s) { run_body(s, shape); } \
    BENCHMARK(name)->RangeMultiplier(4)->Range(32 << 10, 2 << 20)->Unit(benchmark::kMillisecond)

BODY_BENCH(BM_ParamsArraysOfZero, params_of_arrays_of_zero);
BODY_BENCH(BM_FirstParamArraysOfZero, first_param_of_arrays_of_zero);
BODY_BENCH(BM_ParamsEmptyObjects, params_of_empty_objects);
BODY_BENCH(BM_ParamsEmptyArrays, params_of_empty_arrays);
BODY_BENCH(BM_ParamsSmallObjects, params_of_small_objects);
BODY_BENCH(BM_FirstParamEmptyStrings, first_param_of_strings);
BODY_BENCH(BM_FirstParamShortStrings, first_param_of_short_strings);
BODY_BENCH(BM_FirstParamSignatures, first_param_of_signatures);
BODY_BENCH(BM_FirstParamMixedStrings, first_param_of_mixed_strings);
BODY_BENCH(BM_FirstParamEmptyAddresses, first_param_of_empty_addresses);
BODY_BENCH(BM_FirstParamAddresses, first_param_of_addresses);
BODY_BENCH(BM_SecondParamEmptyStrings, second_param_of_strings);
BODY_BENCH(BM_ArrayRequestEmptyStrings, array_request_of_strings);
BODY_BENCH(BM_Batch, batch);
BODY_BENCH(BM_BatchOfStringLists, batch_of_string_lists);

// The same shapes at the largest size the plain reader takes (rpc.cpp), where they would
// be built as trees.
void run_plain_body(benchmark::State& s, BodyShape shape) {
    constexpr std::size_t plain_bytes = 16 * 1024;
    std::string body = shape(plain_bytes - 128);
    // Whatever the envelope's length, the body ends up at the size, blanks before its end.
    if (body.size() < plain_bytes) body.insert(body.size() - 1, plain_bytes - body.size(), ' ');
    run_request(s, rpc_post(std::move(body)));
}

#define PLAIN_BODY_BENCH(name, shape)                            \
    void name(benchmark::State& s) { run_plain_body(s, shape); } \
    BENCHMARK(name)

PLAIN_BODY_BENCH(BM_PlainParamsZeros, params_of_zeros);
PLAIN_BODY_BENCH(BM_PlainParamsArraysOfZero, params_of_arrays_of_zero);
PLAIN_BODY_BENCH(BM_PlainFirstParamArraysOfZero, first_param_of_arrays_of_zero);
PLAIN_BODY_BENCH(BM_PlainParamsEmptyObjects, params_of_empty_objects);
PLAIN_BODY_BENCH(BM_PlainParamsEmptyArrays, params_of_empty_arrays);
PLAIN_BODY_BENCH(BM_PlainParamsSmallObjects, params_of_small_objects);
PLAIN_BODY_BENCH(BM_PlainFirstParamEmptyStrings, first_param_of_strings);
PLAIN_BODY_BENCH(BM_PlainFirstParamShortStrings, first_param_of_short_strings);
PLAIN_BODY_BENCH(BM_PlainFirstParamSignatures, first_param_of_signatures);
PLAIN_BODY_BENCH(BM_PlainFirstParamEmptyAddresses, first_param_of_empty_addresses);
PLAIN_BODY_BENCH(BM_PlainFirstParamAddresses, first_param_of_addresses);
PLAIN_BODY_BENCH(BM_PlainBatch, batch);

// The WebSocket acknowledgement goes through the same echo.
void run_subscribe(benchmark::State& s, IdShape shape) {
    const std::string text =
        R"({"jsonrpc":"2.0","method":"subscribe","id":)" + shape(static_cast<std::size_t>(s.range(0)) - 4096) + "}";
    s.counters["peak_per_body_byte"] = peak_per_byte([&] { websocket_reply(text); }, text.size());
    for (auto _ : s) benchmark::DoNotOptimize(websocket_reply(text));
    s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * text.size()));
}

#define SUBSCRIBE_BENCH(name, shape)                            \
    void name(benchmark::State& s) { run_subscribe(s, shape); } \
    BENCHMARK(name)->RangeMultiplier(4)->Range(32 << 10, 2 << 20)->Unit(benchmark::kMillisecond)

SUBSCRIBE_BENCH(BM_SubscribeDeepId, deep_id);
SUBSCRIBE_BENCH(BM_SubscribeEmptyArraysId, empty_arrays_id);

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
