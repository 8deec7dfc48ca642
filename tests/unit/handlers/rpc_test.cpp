/*
 * Sends requests to POST / through test::rpc_answer and compares status and body byte for byte, so
 * key order and number spelling are part of what is pinned. Two tables share the RpcEnvelope
 * fixture: one covers reading the envelope and its refusals, the other the answers of getBalance
 * and sendTransaction. Separate tests cover media types, the size limit, method lookup, and
 * transfers whose effect is read back from the same ledger. Tests that need a ledger create a
 * fresh one, where the genesis account starts with 1000000000000000000.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <variant>

#include "../answer.hpp"
#include "handlers/methods.hpp"
#include "handlers/rpc.hpp"
#include "state/ledger_state.hpp"

using namespace quiven;

namespace {

HttpRequest post(std::string body, std::string content_type = "application/json") {
    HttpRequest r;
    r.method = "POST";
    r.target = "/";
    // An empty type means no header at all, not a header with an empty value; the media type test
    // uses this for its first refused request.
    if (!content_type.empty()) r.headers.add("Content-Type", content_type);
    r.body = std::move(body);
    return r;
}

// The name becomes the suffix of the test's name, so within one table it must be unique and made
// of letters, digits and underscores, as GoogleTest requires.
struct EnvelopeCase {
    const char* name;
    const char* body;
    unsigned status;
    const char* answer;
};

class RpcEnvelope : public ::testing::TestWithParam<EnvelopeCase> {
protected:
    // GoogleTest builds a new fixture for each case, so no row sees balances changed by another
    // and rows can be reordered freely.
    std::shared_ptr<LedgerState> state = LedgerState::new_state();
};

// Status and JSON-RPC outcome are separate things: a request that could be read answers 200 even
// when its method is unknown, with the error inside the JSON. A body that is not JSON gives 400,
// and JSON that is not a request gives 422.
TEST_P(RpcEnvelope, AnswersWithTheExactStatusAndBody) {
    const auto& c = GetParam();
    HttpResponse r = test::rpc_answer(*state, post(c.body));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    // The content type follows the status: JSON for 200, plain text for a refusal. A missing
    // header becomes an empty string and fails the comparison instead of dereferencing an empty
    // optional.
    EXPECT_EQ(r.headers.get("content-type").value_or(""),
              c.status == 200 ? "application/json" : "text/plain; charset=utf-8");
}

// Fits only rows that send id 1 and method getFoo, since both are echoed in the answer.
constexpr const char* unknown_foo =
    R"({"error":{"code":-32601,"message":"Method not found: getFoo"},"id":1,"jsonrpc":"2.0"})";
constexpr const char* deser = "Failed to deserialize the JSON body into the target type: ";

// The version text is not checked: "1.0" is answered like "2.0". A one-element batch is taken for
// the array form and fails on its length; a batch of three has a valid length and fails on its
// first element, a map where a string belongs. The id 18446744073709551616 is one past the largest
// u64 and is echoed as a double, 1.8446744073709552e19. Parse errors count columns from 1: the
// stray x follows 42 bytes, hence column 43.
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
    // An unknown method still answers 200, so the status shows whether the media type was accepted
    // without depending on any handler.
    const char* body = R"({"jsonrpc":"2.0","id":1,"method":"getFoo"})";
    // "text/json" shows that the subtype alone is not enough, "application/jsonx" that a matching
    // prefix is not either. The empty entry sends no header.
    for (const char* type : {"", "text/plain", "application/x-www-form-urlencoded", "text/json", "application/jsonx"}) {
        HttpResponse r = test::rpc_answer(*state, post(body, type));
        EXPECT_EQ(r.status, 415u) << type;
        EXPECT_EQ(r.body, "Expected request with `Content-Type: application/json`");
    }
    // Letter case and parameters after the semicolon do not matter, and a subtype ending in +json
    // counts as JSON.
    for (const char* type : {"application/json", "application/json; charset=utf-8", "Application/JSON",
                             "application/vnd.api+json", "application/ld+json;q=1"}) {
        EXPECT_EQ(test::rpc_answer(*state, post(body, type)).status, 200u) << type;
    }
}

TEST(RpcEndpoint, OversizedBodyIsRefusedBeforeAnyJsonIsRead) {
    auto state = LedgerState::new_state();
    HttpRequest r = post("");
    // The flag alone must lead to 413. The body is empty, so reading it first would have produced
    // the 400 for an empty body instead.
    r.body_too_large = true;
    HttpResponse answer = test::rpc_answer(*state, r);
    EXPECT_EQ(answer.status, 413u);
    EXPECT_EQ(answer.body, "Failed to buffer the request body: length limit exceeded");

    // Here the flag is not set and the length itself is one byte over the limit. Blanks alone are
    // not valid JSON, so a 413 rather than a 400 shows that the size is checked before parsing.
    HttpRequest exact = post(std::string(max_request_body_bytes + 1, ' '));
    EXPECT_EQ(test::rpc_answer(*state, exact).status, 413u);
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
    // find_method returns null for a name it does not know, so a non-null pointer is the whole
    // check; which handler it leads to is not looked at.
    for (const char* n : names) EXPECT_NE(find_method(n), nullptr) << n;
    // Near misses that demand an exact match: "transfer" and "mintToken" are prefixes of real
    // names, "GetBalance" differs in case and "getBalance " by a trailing blank.
    for (const char* n : {"transfer", "mintToken", "GetBalance", "getBalance ", "", "subscribe"})
        EXPECT_EQ(find_method(n), nullptr) << n;
}

}  // namespace

// A subscriber whose wake-up fails (its connection's executor gone) must not turn a
// transfer that is already booked into a 500: the client gets its signature.
TEST(RpcEndpoint, TransferIsAnsweredEvenWhenASubscriberCannotBeWoken) {
    auto state = LedgerState::new_state();
    // Subscribed before any call is made, so that the transfer below has a receiver to notify.
    auto subscriber = state->transaction_channel.subscribe();
    subscriber.set_waker([] { throw std::runtime_error("executor gone"); });
    // Establishes that nothing is waiting yet; otherwise the last check of this test would prove
    // nothing.
    ASSERT_TRUE(std::holds_alternative<decltype(state->transaction_channel)::Empty>(subscriber.try_recv()));

    // params is pasted in as raw JSON and must be a complete value; the closing brace of the
    // request is added here.
    auto call = [&](const std::string& method, const std::string& params) {
        return test::rpc_answer(
            *state, post(R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}"));
    };
    // The payer needs the 250 it sends plus the fee of 4750, so 1000000 is more than enough.
    ASSERT_EQ(call("requestAirdrop", R"(["payer",1000000])").status, 200u);
    HttpResponse sent = call("sendTransaction", R"(["payer","payee",250])");
    EXPECT_EQ(sent.status, 200u);
    // A failed call would answer 200 as well, so the body has to be searched for an error.
    EXPECT_EQ(sent.body.find("error"), std::string::npos) << sent.body;
    // The payee holds exactly 250: the transfer stayed booked, and the fee was not taken from the
    // amount received.
    EXPECT_EQ(call("getBalance", R"(["payee"])").body,
              R"({"id":1,"jsonrpc":"2.0","result":{"context":{"slot":0},"value":250}})");
    // The message is in the channel although the waker throws: failing to wake a subscriber does
    // not lose what was sent to it.
    EXPECT_FALSE(std::holds_alternative<decltype(state->transaction_channel)::Empty>(subscriber.try_recv()));
}

namespace {

// getBalance and sendTransaction write their answers straight into the body; every byte
// must be what the value-building path wrote: ids of every kind echoed in their canonical
// form, parameters that are absent, of the wrong type or in excess, numbers at the edges.
// Every one of them answers 200 with a JSON body, so the table leaves the status out.
struct HotCase {
    const char* name;
    const char* body;
    const char* answer;
    // RpcEnvelope takes EnvelopeCase parameters, and this implicit conversion lets HotCase rows
    // feed it. Only pointers are copied, which is enough because the rows point at string
    // literals.
    operator EnvelopeCase() const { return EnvelopeCase{name, body, 200, answer}; }  // NOLINT: the table's rows
};

// Carries id 2, so a getBalance row that expects this answer must send that id.
constexpr const char* invalid_address =
    R"({"error":{"code":-32602,"message":"Invalid address"},"id":2,"jsonrpc":"2.0"})";
// Answered when params is absent or not an array. An empty array is a different case and gets as
// far as the balance check. The id is fixed at 3.
constexpr const char* invalid_params = R"({"error":{"code":-32602,"message":"Invalid params"},"id":3,"jsonrpc":"2.0"})";
// A missing amount counts as 0, so what is needed is the fee alone, 4750. The sender has no
// account and therefore has 0.
constexpr const char* poor_sender =
    R"({"error":{"code":-32000,"message":"Insufficient balance: have 0 lamports, need 4750 lamports"},"id":3,"jsonrpc":"2.0"})";

// An unknown address has balance 0 rather than an error, and surplus params are ignored. Sending 1
// needs 1 + 4750 = 4751. Sending 18446744073709551615 reports that same number as needed: the sum
// stops at the largest u64, whereas wrapping would give 4749, which the genesis account could pay.
// Inside an object id the last duplicate key wins, unlike a duplicate field of the request itself.
// The prefix must differ from Bodies, as both tables belong to one suite.
INSTANTIATE_TEST_SUITE_P(
    HotMethods, RpcEnvelope,
    ::testing::Values(
        HotCase{
            "genesis",
            R"({"jsonrpc":"2.0","id":1,"method":"getBalance","params":["qvenx1genesis00000000000000000000000000000000"]})",
            R"({"id":1,"jsonrpc":"2.0","result":{"context":{"slot":0},"value":1000000000000000000}})"},
        HotCase{"escaped_text_id",
                R"({"jsonrpc":"2.0","id":"req-\u0001\"\\/é","method":"getBalance","params":["nobody"]})",
                R"({"id":"req-\u0001\"\\/é","jsonrpc":"2.0","result":{"context":{"slot":0},"value":0}})"},
        HotCase{"null_id", R"({"jsonrpc":"2.0","id":null,"method":"getBalance","params":["nobody"]})",
                R"({"id":null,"jsonrpc":"2.0","result":{"context":{"slot":0},"value":0}})"},
        HotCase{"lowest_id", R"({"jsonrpc":"2.0","id":-9223372036854775808,"method":"getBalance","params":["x"]})",
                R"({"id":-9223372036854775808,"jsonrpc":"2.0","result":{"context":{"slot":0},"value":0}})"},
        HotCase{"highest_whole_id",
                R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"getBalance","params":["x"]})",
                R"({"id":18446744073709551615,"jsonrpc":"2.0","result":{"context":{"slot":0},"value":0}})"},
        HotCase{"id_past_whole_numbers",
                R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"getBalance","params":["x"]})",
                R"({"id":1.8446744073709552e19,"jsonrpc":"2.0","result":{"context":{"slot":0},"value":0}})"},
        HotCase{"tiny_float_id", R"({"jsonrpc":"2.0","id":1e-7,"method":"getBalance","params":["x"]})",
                R"({"id":1e-7,"jsonrpc":"2.0","result":{"context":{"slot":0},"value":0}})"},
        HotCase{
            "object_id_sorted_last_duplicate_wins",
            R"({"jsonrpc":"2.0","id":{"z":[{"b":1,"a":2}],"a":true,"a":false},"method":"getBalance","params":["x"]})",
            R"({"id":{"a":false,"z":[{"a":2,"b":1}]},"jsonrpc":"2.0","result":{"context":{"slot":0},"value":0}})"},
        HotCase{"array_form_extra_params",
                R"(["2.0",[1,"x"],"getBalance",["qvenx1genesis00000000000000000000000000000000","extra",7]])",
                R"({"id":[1,"x"],"jsonrpc":"2.0","result":{"context":{"slot":0},"value":1000000000000000000}})"},
        HotCase{"address_with_escapes", R"({"jsonrpc":"2.0","id":2,"method":"getBalance","params":["a\"b\\c\u0000"]})",
                R"({"id":2,"jsonrpc":"2.0","result":{"context":{"slot":0},"value":0}})"},
        HotCase{"balance_without_params", R"({"jsonrpc":"2.0","id":2,"method":"getBalance"})", invalid_address},
        HotCase{"balance_params_object", R"({"jsonrpc":"2.0","id":2,"method":"getBalance","params":{"a":"x"}})",
                invalid_address},
        HotCase{"balance_of_a_number", R"({"jsonrpc":"2.0","id":2,"method":"getBalance","params":[5]})",
                invalid_address},
        HotCase{"balance_empty_params", R"({"jsonrpc":"2.0","id":2,"method":"getBalance","params":[]})",
                invalid_address},
        HotCase{
            "transfer_from_unknown", R"({"jsonrpc":"2.0","id":3,"method":"sendTransaction","params":["a","b",1]})",
            R"({"error":{"code":-32000,"message":"Insufficient balance: have 0 lamports, need 4751 lamports"},"id":3,"jsonrpc":"2.0"})"},
        HotCase{
            "transfer_of_everything",
            R"({"jsonrpc":"2.0","id":"s","method":"sendTransaction","params":["qvenx1genesis00000000000000000000000000000000","b",18446744073709551615]})",
            R"({"error":{"code":-32000,"message":"Insufficient balance: have 1000000000000000000 lamports, need 18446744073709551615 lamports"},"id":"s","jsonrpc":"2.0"})"},
        HotCase{"transfer_params_object", R"({"jsonrpc":"2.0","id":3,"method":"sendTransaction","params":{"f":"a"}})",
                invalid_params},
        HotCase{"transfer_without_params", R"({"jsonrpc":"2.0","id":3,"method":"sendTransaction"})", invalid_params},
        HotCase{"transfer_empty_params", R"({"jsonrpc":"2.0","id":3,"method":"sendTransaction","params":[]})",
                poor_sender},
        HotCase{"transfer_sender_only", R"({"jsonrpc":"2.0","id":3,"method":"sendTransaction","params":["a"]})",
                poor_sender}),
    [](const auto& info) { return std::string(info.param.name); });

// A successful transfer answers with its signature alone, which then finds the record,
// and the balances it changed read back through the same written form.
TEST(HotMethodAnswers, TransferAnswersWithTheSignatureOfTheStoredRecord) {
    // One ledger serves all the calls below, because the later balances depend on the transfers
    // before them.
    auto state = LedgerState::new_state();
    // Ends right after "method": so that each call adds the quoted name, its params and the
    // closing brace. The id has its keys out of order, so each success answer also has to show
    // them sorted.
    const std::string head = R"({"jsonrpc":"2.0","id":{"b":1,"a":2},"method":)";
    HttpResponse sent = test::rpc_answer(
        *state, post(head + R"("sendTransaction","params":["qvenx1genesis00000000000000000000000000000000","payee",)"
                            R"(18446744073709551615]})"));
    // The first transfer must be refused and change nothing; the sender's final balance below
    // would be off if it had taken a fee.
    ASSERT_NE(sent.body.find("Insufficient balance"), std::string::npos) << sent.body;

    // The amount leaves 10000 of the genesis balance, enough for the fee of 4750.
    sent = test::rpc_answer(
        *state, post(head + R"("sendTransaction","params":["qvenx1genesis00000000000000000000000000000000",)"
                            R"("payee",999999999999990000]})"));
    // Everything that precedes the signature, including its opening quote.
    const std::string prefix = R"({"id":{"a":2,"b":1},"jsonrpc":"2.0","result":")";
    // This has to be an ASSERT: it guarantees that the body is at least as long as the prefix,
    // which the substr calls below rely on.
    ASSERT_EQ(sent.body.compare(0, prefix.size(), prefix), 0) << sent.body;
    // The answer must end with the signature's closing quote and the brace, with no further member
    // after the result.
    ASSERT_EQ(sent.body.substr(sent.body.size() - 2), "\"}");
    // Takes off the prefix in front and the two closing characters behind, leaving the bare
    // signature.
    const std::string signature = sent.body.substr(prefix.size(), sent.body.size() - prefix.size() - 2);
    // The callback ignores the record, since the return value already tells whether the signature
    // was found.
    EXPECT_TRUE(state->read_transaction(signature, [](const TransactionRecord&) {})) << signature;

    // The payee gets the full amount; the fee is charged to the sender on top.
    EXPECT_EQ(test::rpc_answer(*state, post(head + R"("getBalance","params":["payee"]})")).body,
              R"({"id":{"a":2,"b":1},"jsonrpc":"2.0","result":{"context":{"slot":0},"value":999999999999990000}})");
    // 1000000000000000000 - 999999999999990000 - 4750 = 5250, so the sender paid the amount and
    // one fee, once.
    EXPECT_EQ(test::rpc_answer(
                  *state, post(head + R"("getBalance","params":["qvenx1genesis00000000000000000000000000000000"]})"))
                  .body,
              R"({"id":{"a":2,"b":1},"jsonrpc":"2.0","result":{"context":{"slot":0},"value":5250}})");
}

}  // namespace
