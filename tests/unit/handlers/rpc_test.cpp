#include <gtest/gtest.h>

#include "handlers/methods.hpp"
#include "handlers/rpc.hpp"
#include "state/ledger_state.hpp"

using namespace quiven;

namespace {

HttpRequest post(std::string body, std::string content_type = "application/json") {
    HttpRequest r;
    r.method = "POST";
    r.target = "/";
    if (!content_type.empty()) r.headers.add("Content-Type", content_type);
    r.body = std::move(body);
    return r;
}

struct EnvelopeCase {
    const char* name;
    const char* body;
    unsigned status;
    const char* answer;
};

class RpcEnvelope : public ::testing::TestWithParam<EnvelopeCase> {
protected:
    std::shared_ptr<LedgerState> state = LedgerState::new_state();
};

TEST_P(RpcEnvelope, AnswersWithTheExactStatusAndBody) {
    const auto& c = GetParam();
    HttpResponse r = rpc_endpoint(*state, post(c.body));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    EXPECT_EQ(r.headers.get("content-type").value_or(""),
              c.status == 200 ? "application/json" : "text/plain; charset=utf-8");
}

constexpr const char* unknown_foo =
    R"({"error":{"code":-32601,"message":"Method not found: getFoo"},"id":1,"jsonrpc":"2.0"})";
constexpr const char* deser = "Failed to deserialize the JSON body into the target type: ";

INSTANTIATE_TEST_SUITE_P(
    Bodies, RpcEnvelope,
    ::testing::Values(
        EnvelopeCase{"unknown_method", R"({"jsonrpc":"2.0","id":1,"method":"getFoo"})", 200, unknown_foo},
        EnvelopeCase{"other_letter_case", R"({"jsonrpc":"2.0","id":"a","method":"getbalance"})", 200,
                     R"({"error":{"code":-32601,"message":"Method not found: getbalance"},"id":"a","jsonrpc":"2.0"})"},
        EnvelopeCase{
            "trailing_blank_in_name", R"({"jsonrpc":"2.0","id":null,"method":"getBalance "})", 200,
            R"({"error":{"code":-32601,"message":"Method not found: getBalance "},"id":null,"jsonrpc":"2.0"})"},
        EnvelopeCase{"name_written_back_unescaped_then_escaped", R"({"jsonrpc":"2.0","id":1,"method":"a\"b"})", 200,
                     R"({"error":{"code":-32601,"message":"Method not found: a\"b"},"id":1,"jsonrpc":"2.0"})"},
        EnvelopeCase{"array_form", R"(["2.0",1,"getFoo"])", 200, unknown_foo},
        EnvelopeCase{"array_form_with_params", R"(["2.0",1,"getFoo",[1]])", 200, unknown_foo},
        EnvelopeCase{"extra_keys_ignored", R"({"foo":1,"jsonrpc":"1.0","id":1,"method":"getFoo","bar":[1]})", 200,
                     unknown_foo},
        EnvelopeCase{"float_id", R"({"jsonrpc":"2.0","id":7.5,"method":"getFoo"})", 200,
                     R"({"error":{"code":-32601,"message":"Method not found: getFoo"},"id":7.5,"jsonrpc":"2.0"})"},
        EnvelopeCase{"whole_float_id", R"({"jsonrpc":"2.0","id":7.0,"method":"getFoo"})", 200,
                     R"({"error":{"code":-32601,"message":"Method not found: getFoo"},"id":7.0,"jsonrpc":"2.0"})"},
        EnvelopeCase{
            "huge_integer_id", R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"getFoo"})", 200,
            R"({"error":{"code":-32601,"message":"Method not found: getFoo"},"id":1.8446744073709552e19,"jsonrpc":"2.0"})"},
        EnvelopeCase{
            "object_id_sorted", R"({"jsonrpc":"2.0","id":{"b":1,"a":[{"d":0,"c":1}]},"method":"getFoo"})", 200,
            R"({"error":{"code":-32601,"message":"Method not found: getFoo"},"id":{"a":[{"c":1,"d":0}],"b":1},"jsonrpc":"2.0"})"},
        EnvelopeCase{"missing_id", R"({"jsonrpc":"2.0","method":"getSlot"})", 422,
                     "Failed to deserialize the JSON body into the target type: missing field `id`"},
        EnvelopeCase{"missing_jsonrpc", R"({"id":1,"method":"getSlot"})", 422,
                     "Failed to deserialize the JSON body into the target type: missing field `jsonrpc`"},
        EnvelopeCase{"missing_method", R"({"jsonrpc":"2.0","id":1})", 422,
                     "Failed to deserialize the JSON body into the target type: missing field `method`"},
        EnvelopeCase{
            "numeric_method", R"({"jsonrpc":"2.0","id":1,"method":5})", 422,
            "Failed to deserialize the JSON body into the target type: invalid type: integer `5`, expected a string"},
        EnvelopeCase{
            "numeric_jsonrpc", R"({"jsonrpc":2,"id":1,"method":"getSlot"})", 422,
            "Failed to deserialize the JSON body into the target type: invalid type: integer `2`, expected a string"},
        EnvelopeCase{"duplicate_id", R"({"jsonrpc":"2.0","id":1,"id":2,"method":"getSlot"})", 422,
                     "Failed to deserialize the JSON body into the target type: duplicate field `id`"},
        EnvelopeCase{"batch", R"([{"jsonrpc":"2.0","id":1,"method":"getSlot"}])", 422,
                     "Failed to deserialize the JSON body into the target type: invalid length 1, expected an array of "
                     "3 or 4 elements"},
        EnvelopeCase{"batch_of_three", R"([{"a":1},{"b":2},{"c":3}])", 422,
                     "Failed to deserialize the JSON body into the target type: invalid type: map, expected a string"},
        EnvelopeCase{"scalar_body", R"("hello")", 422,
                     "Failed to deserialize the JSON body into the target type: invalid type: string \"hello\", "
                     "expected struct RpcRequest"},
        EnvelopeCase{"empty_body", "", 400,
                     "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
        EnvelopeCase{"broken_json", R"({"jsonrpc":"2.0",)", 400,
                     "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 17"},
        EnvelopeCase{"trailing_garbage", R"({"jsonrpc":"2.0","id":1,"method":"getFoo"}x)", 400,
                     "Failed to parse the request body as JSON: trailing characters at line 1 column 43"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RpcEndpoint, RefusesBodiesThatAreNotJsonMediaTypes) {
    auto state = LedgerState::new_state();
    const char* body = R"({"jsonrpc":"2.0","id":1,"method":"getFoo"})";
    for (const char* type : {"", "text/plain", "application/x-www-form-urlencoded", "text/json", "application/jsonx"}) {
        HttpResponse r = rpc_endpoint(*state, post(body, type));
        EXPECT_EQ(r.status, 415u) << type;
        EXPECT_EQ(r.body, "Expected request with `Content-Type: application/json`");
    }
    for (const char* type : {"application/json", "application/json; charset=utf-8", "Application/JSON",
                             "application/vnd.api+json", "application/ld+json;q=1"}) {
        EXPECT_EQ(rpc_endpoint(*state, post(body, type)).status, 200u) << type;
    }
}

TEST(RpcEndpoint, OversizedBodyIsRefusedBeforeAnyJsonIsRead) {
    auto state = LedgerState::new_state();
    HttpRequest r = post("");
    r.body_too_large = true;
    HttpResponse answer = rpc_endpoint(*state, r);
    EXPECT_EQ(answer.status, 413u);
    EXPECT_EQ(answer.body, "Failed to buffer the request body: length limit exceeded");

    HttpRequest exact = post(std::string(max_request_body_bytes + 1, ' '));
    EXPECT_EQ(rpc_endpoint(*state, exact).status, 413u);
}

TEST(MethodTable, KnowsExactlyTheThirtySevenNames) {
    const char* names[] = {"getBalance",
                           "getAccountInfo",
                           "getMultipleAccounts",
                           "getSlot",
                           "getBlockHeight",
                           "getBlock",
                           "getBlocks",
                           "getBlockTime",
                           "getRecentBlockhash",
                           "getLatestBlockhash",
                           "getEpochInfo",
                           "getVersion",
                           "getHealth",
                           "getGenesisHash",
                           "getClusterNodes",
                           "getSupply",
                           "getInflationRate",
                           "sendTransaction",
                           "simulateTransaction",
                           "getTransaction",
                           "getSignatureStatuses",
                           "getFeeForMessage",
                           "requestAirdrop",
                           "createToken",
                           "mintTokens",
                           "transferToken",
                           "getTokenAccountsByOwner",
                           "getTokenAccountBalance",
                           "getWalletTokens",
                           "getPools",
                           "getPoolInfo",
                           "addLiquidity",
                           "removeLiquidity",
                           "getSwapQuote",
                           "swap",
                           "getNetworkStats",
                           "getFeeComparison"};
    for (const char* n : names) EXPECT_NE(find_method(n), nullptr) << n;
    for (const char* n : {"transfer", "mintToken", "GetBalance", "getBalance ", "", "subscribe"})
        EXPECT_EQ(find_method(n), nullptr) << n;
}

}  // namespace
