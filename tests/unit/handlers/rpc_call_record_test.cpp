/*
 * Checks what an RPC call leaves behind in an RpcCallRecord: whether a request was read, its
 * method, its id as JSON text and the error code answered. The endpoint tests send a body while an
 * RpcCallCapture is alive, which makes the record reachable through active_rpc_call_record until
 * the capture's scope ends. The bounds test skips the endpoint and hands note_rpc_call a request
 * built by hand, to see how long ids and methods are shortened.
 */
#include "handlers/rpc_call_record.hpp"

#include <gtest/gtest.h>

#include <string>

#include "../answer.hpp"
#include "handlers/rpc.hpp"
#include "state/ledger_state.hpp"

using namespace quiven;

namespace {

HttpRequest post_rpc(std::string body) {
    HttpRequest r;
    r.method = "POST";
    r.target = "/";
    // The endpoint refuses bodies without a JSON media type, so no case would reach the request
    // readers without this header.
    r.headers.add("content-type", "application/json");
    r.body = std::move(body);
    return r;
}

// An empty error_code has two meanings, told apart by read: a call that succeeded, or a body such
// as "{" that never became a request.
struct EndpointCase {
    const char* name;
    std::string body;
    bool read;
    const char* method;
    const char* id_json;
    std::optional<std::int32_t> error_code;
};

class RpcCallRecordFromEndpoint : public testing::TestWithParam<EndpointCase> {};

// Both readers of the endpoint (the plain one and the general one) must report the same way.
TEST_P(RpcCallRecordFromEndpoint, ReportsWhatWasReadAndTheErrorAnswered) {
    const auto& c = GetParam();
    auto state = LedgerState::new_state();
    RpcCallRecord record;
    // Stale values are planted on purpose. The not_json and not_a_request rows expect an empty
    // method and read == false, which holds only if the record is cleared when no request is read.
    record.method = "left over from an earlier request";
    record.read = true;
    {
        // The inner scope ends the capture before the record is inspected.
        const RpcCallCapture capture(record);
        test::rpc_answer(*state, post_rpc(c.body));
    }
    EXPECT_EQ(record.read, c.read);
    EXPECT_EQ(record.method, c.method);
    EXPECT_EQ(record.id_json, c.id_json);
    EXPECT_EQ(record.error_code, c.error_code);
}

const std::string known_address = "qvenx1genesis00000000000000000000000000000000";

// id_json is the id written out again, not a slice of the body: {"b":1,"a":2} comes back with
// sorted keys, and a string id keeps its quotes. The invalid_params row shows that method and id
// are kept even when the call itself then fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, RpcCallRecordFromEndpoint,
    testing::Values(
        EndpointCase{"plain_success",
                     R"({"jsonrpc":"2.0","id":7,"method":"getBalance","params":[")" + known_address + R"("]})", true,
                     "getBalance", "7", std::nullopt},
        EndpointCase{"invalid_params", R"({"jsonrpc":"2.0","id":"a","method":"getBalance","params":[]})", true,
                     "getBalance", R"("a")", -32602},
        EndpointCase{"unknown_method", R"({"jsonrpc":"2.0","id":null,"method":"nope"})", true, "nope", "null", -32601},
        EndpointCase{"general_reader_object_id", R"({"jsonrpc":"2.0","id":{"b":1,"a":2},"method":"getSlot"})", true,
                     "getSlot", R"({"a":2,"b":1})", std::nullopt},
        EndpointCase{"general_reader_array_form", R"(["2.0",3,"getSlot"])", true, "getSlot", "3", std::nullopt},
        EndpointCase{"not_json", "{", false, "", "", std::nullopt},
        EndpointCase{"not_a_request", R"({"jsonrpc":"2.0"})", false, "", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RpcCallRecord, EndpointFillsNothingWithoutACapture) {
    auto state = LedgerState::new_state();
    // Also fails if an earlier test in this process left a capture active on this thread of
    // execution.
    ASSERT_EQ(active_rpc_call_record(), nullptr);
    RpcCallRecord outer;
    {
        const RpcCallCapture capture(outer);
        EXPECT_EQ(active_rpc_call_record(), &outer);
    }
    EXPECT_EQ(active_rpc_call_record(), nullptr);
    test::rpc_answer(*state, post_rpc(R"({"jsonrpc":"2.0","id":1,"method":"getSlot"})"));
    // The call above came after the capture ended, so outer still has the value it was created
    // with.
    EXPECT_FALSE(outer.read);
}

struct BoundCase {
    const char* name;
    json::Value id;
    std::string method;
    std::string id_json;
    std::string method_kept;
};

class RpcCallRecordBounds : public testing::TestWithParam<BoundCase> {};

TEST_P(RpcCallRecordBounds, CopiesNoMoreThanTheBoundAndMarksTheCut) {
    const auto& c = GetParam();
    RpcRequest request;
    request.jsonrpc = "2.0";
    request.id = c.id;
    request.method = c.method;
    RpcCallRecord record;
    // Called directly so that ids and methods of chosen lengths need no JSON body; nullopt means
    // the call had no error.
    note_rpc_call(record, request, std::nullopt);
    EXPECT_EQ(record.id_json, c.id_json);
    EXPECT_EQ(record.method, c.method_kept);
}

// Writes out as 291 bytes: 190 digits, 99 commas and two brackets, well past the 64 that are kept.
json::Value long_array() {
    json::Array items;
    for (int i = 0; i < 100; ++i) items.emplace_back(std::int64_t{i});
    return json::Value(std::move(items));
}

const std::string ellipsis = "\u2026";

// The bound is 64 bytes of content; quotes and ellipsis come on top. In the composite row "[" and
// "0," to "9," take 21 bytes, "10," to "23," another 42, so byte 64 is the first digit of 24. The
// cut text is then quoted, which keeps id_json a valid JSON string instead of a broken array. In
// the "é" row byte 64 would be half a character, so 63 are kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, RpcCallRecordBounds,
    testing::Values(
        BoundCase{"string_at_the_bound", json::Value(std::string(64, 'x')), "m", '"' + std::string(64, 'x') + '"', "m"},
        BoundCase{"string_past_the_bound", json::Value(std::string(2 * 1024 * 1024, 'x')), "m",
                  '"' + std::string(64, 'x') + ellipsis + '"', "m"},
        // "é" is two bytes: a cut in its middle backs off to the character before.
        BoundCase{"string_cut_at_a_character", json::Value(std::string(63, 'x') + "\u00e9\u00e9"), "m",
                  '"' + std::string(63, 'x') + ellipsis + '"', "m"},
        BoundCase{"composite_past_the_bound", long_array(), "m",
                  R"("[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,2)" + ellipsis + '"', "m"},
        BoundCase{"large_number_is_short_anyway", json::Value(std::uint64_t{18446744073709551615ULL}), "m",
                  "18446744073709551615", "m"},
        BoundCase{"long_method", json::Value(std::int64_t{1}), std::string(1000, 'g'), "1",
                  std::string(64, 'g') + ellipsis}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
