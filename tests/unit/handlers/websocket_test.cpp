/*
 * Table-driven checks of the WebSocket code at the level of values: a request goes in and a
 * response comes out, or a record goes in and JSON text comes out, with no socket opened. One
 * table feeds header sets to websocket_endpoint, a second feeds message texts to websocket_reply,
 * and the remaining tests compare the notification texts for a transaction and a slot. Expected
 * texts are compared whole, so a change in key order, spacing or wording fails a test. The tests
 * share no mutable state and can run in any order.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>

#include "handlers/endpoints.hpp"
#include "handlers/websocket.hpp"

using namespace quiven;

namespace {

using Headers = std::initializer_list<std::pair<const char*, const char*>>;

// Copying a Headers value copies only a view of its elements. The rows therefore belong in a
// namespace-scope array, whose header lists live as long as the program. A row built as a
// temporary inside `::testing::Values` would leave its copy pointing at a list already destroyed.
struct UpgradeCase {
    const char* name;
    const char* method;
    Headers headers;
    unsigned status;
    const char* body;
};

// These are compared with the response body character for character, backticks included, so a
// rewording in the endpoint must be repeated here.
constexpr const char* no_upgrade = "Connection header did not include 'upgrade'";
constexpr const char* no_websocket = "`Upgrade` header did not include 'websocket'";
constexpr const char* no_version = "`Sec-WebSocket-Version` header did not include '13'";
constexpr const char* no_key = "`Sec-WebSocket-Key` header missing";

// Rows that expect 101 fix what is tolerated: names and tokens in any case, a token anywhere in a
// comma-separated list, spaces around `13`, and a key as short as `x`. Tokens must match whole, so
// `upgrades` does not count as `upgrade`. UpgradeMissing also lacks the version and key, which
// shows that the Upgrade check comes before those two.
const UpgradeCase upgrade_cases[] = {
    {"Complete",
     "GET",
     {{"Connection", "Upgrade"},
      {"Upgrade", "websocket"},
      {"Sec-WebSocket-Version", "13"},
      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}},
     101,
     ""},
    {"TokensInListsAnyCase",
     "GET",
     {{"connection", "keep-alive, UPGRADE"},
      {"upgrade", "h2c, WebSocket"},
      {"sec-websocket-version", " 13 "},
      {"sec-websocket-key", "x"}},
     101,
     ""},
    {"RepeatedConnectionField",
     "GET",
     {{"Connection", "keep-alive"},
      {"Connection", "upgrade"},
      {"Upgrade", "websocket"},
      {"Sec-WebSocket-Version", "13"},
      {"Sec-WebSocket-Key", "x"}},
     101,
     ""},
    {"HeadIsNotGet",
     "HEAD",
     {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"}, {"Sec-WebSocket-Key", "x"}},
     405,
     "Request method must be `GET`"},
    {"NoHeadersAtAll", "GET", {}, 400, no_upgrade},
    {"ConnectionKeepAliveOnly",
     "GET",
     {{"Connection", "keep-alive"},
      {"Upgrade", "websocket"},
      {"Sec-WebSocket-Version", "13"},
      {"Sec-WebSocket-Key", "x"}},
     400,
     no_upgrade},
    {"UpgradeTokenInsideWord",
     "GET",
     {{"Connection", "upgrades"},
      {"Upgrade", "websocket"},
      {"Sec-WebSocket-Version", "13"},
      {"Sec-WebSocket-Key", "x"}},
     400,
     no_upgrade},
    {"UpgradeMissing", "GET", {{"Connection", "upgrade"}}, 400, no_websocket},
    {"UpgradeOtherProtocol",
     "GET",
     {{"Connection", "upgrade"}, {"Upgrade", "h2c"}, {"Sec-WebSocket-Version", "13"}, {"Sec-WebSocket-Key", "x"}},
     400,
     no_websocket},
    {"VersionMissing",
     "GET",
     {{"Connection", "upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Key", "x"}},
     400,
     no_version},
    {"VersionEight",
     "GET",
     {{"Connection", "upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "8"}, {"Sec-WebSocket-Key", "x"}},
     400,
     no_version},
    {"KeyMissing",
     "GET",
     {{"Connection", "upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"}},
     400,
     no_key},
    // Every header is wrong: the first check in order decides the answer.
    {"FirstFailingCheckWins", "GET", {{"Upgrade", "h2c"}, {"Sec-WebSocket-Version", "8"}}, 400, no_upgrade},
};

class WebSocketUpgrade : public ::testing::TestWithParam<UpgradeCase> {};

TEST_P(WebSocketUpgrade, ChecksHeadersInOrder) {
    const auto& c = GetParam();
    HttpRequest request;
    request.method = c.method;
    request.target = "/ws";
    // Fields are added one by one in row order, so RepeatedConnectionField passes `keep-alive`
    // first and `upgrade` second. It gets 101 only if the later value is considered too.
    for (const auto& [name, value] : c.headers) request.headers.add(name, value);

    HttpResponse response = websocket_endpoint(request);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(response.websocket_upgrade, c.status == 101);
    if (c.status == 101) {
        // An accepted upgrade comes back without any headers, so handshake fields such as
        // `Sec-WebSocket-Accept` are not part of this response.
        EXPECT_EQ(response.headers.size(), 0u);
    } else {
        EXPECT_EQ(response.headers.get("content-type"), "text/plain; charset=utf-8");
    }
}

// The name column becomes part of the test name, so googletest needs it to be unique within the
// table and made of letters and digits only.
INSTANTIATE_TEST_SUITE_P(Table, WebSocketUpgrade, ::testing::ValuesIn(upgrade_cases),
                         [](const auto& info) { return std::string(info.param.name); });

struct ReplyCase {
    const char* name;
    const char* text;
    // An empty string here would mean an answer with no text, which is a different expectation
    // from nullptr.
    const char* reply;  // nullptr: no answer
};

// An id of null is answered, but a missing id is not. Likewise `jsonrpc` must be present, though
// its value is not compared: `1.0` is accepted and the reply still says `2.0`. The array form is
// read by position as version, id, method, params. Ids are echoed with object keys sorted at each
// level, and 18446744073709551615 must keep all its digits.
const ReplyCase reply_cases[] = {
    {"NumericId", R"({"jsonrpc":"2.0","id":7,"method":"subscribe"})",
     R"({"id":7,"jsonrpc":"2.0","result":"subscribed"})"},
    {"StringId", R"({"jsonrpc":"2.0","id":"abc","method":"subscribe"})",
     R"({"id":"abc","jsonrpc":"2.0","result":"subscribed"})"},
    {"NullId", R"({"jsonrpc":"2.0","id":null,"method":"subscribe"})",
     R"({"id":null,"jsonrpc":"2.0","result":"subscribed"})"},
    {"ObjectIdKeysSorted", R"({"method":"subscribe","id":{"z":1,"a":{"y":[2,{"d":1,"c":0}],"b":2}},"jsonrpc":"2.0"})",
     R"({"id":{"a":{"b":2,"y":[2,{"c":0,"d":1}]},"z":1},"jsonrpc":"2.0","result":"subscribed"})"},
    {"LargeUnsignedAndFloatIds", R"({"jsonrpc":"2.0","id":[18446744073709551615,-3,2.5],"method":"subscribe"})",
     R"({"id":[18446744073709551615,-3,2.5],"jsonrpc":"2.0","result":"subscribed"})"},
    {"ParamsAndJsonrpcNotLookedAt", R"({"jsonrpc":"1.0","id":1,"method":"subscribe","params":{"any":"thing"},"x":0})",
     R"({"id":1,"jsonrpc":"2.0","result":"subscribed"})"},
    {"ArrayForm", R"(["2.0",5,"subscribe",[]])", R"({"id":5,"jsonrpc":"2.0","result":"subscribed"})"},
    {"CapitalS", R"({"jsonrpc":"2.0","id":1,"method":"Subscribe"})", nullptr},
    {"OtherMethod", R"({"jsonrpc":"2.0","id":1,"method":"getBalance","params":["x"]})", nullptr},
    {"MethodWithSpace", R"({"jsonrpc":"2.0","id":1,"method":"subscribe "})", nullptr},
    {"NoId", R"({"jsonrpc":"2.0","method":"subscribe"})", nullptr},
    {"NoJsonrpc", R"({"id":1,"method":"subscribe"})", nullptr},
    {"DuplicateId", R"({"jsonrpc":"2.0","id":1,"id":2,"method":"subscribe"})", nullptr},
    {"MethodNotText", R"({"jsonrpc":"2.0","id":1,"method":1})", nullptr},
    {"ShortArray", R"(["2.0",5])", nullptr},
    {"Hello", "hello", nullptr},
    {"InvalidJson", R"({"jsonrpc":"2.0","id":1,"method":"subscribe")", nullptr},
    {"TrailingText", R"({"jsonrpc":"2.0","id":1,"method":"subscribe"} x)", nullptr},
    {"Empty", "", nullptr},
    {"NotAnObject", R"("subscribe")", nullptr},
};

class WebSocketReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(WebSocketReply, AcknowledgesOnlySubscribe) {
    const auto& c = GetParam();
    auto reply = websocket_reply(c.text);
    if (c.reply == nullptr) {
        // The streamed `*reply` is evaluated only when the expectation fails, which is exactly
        // when a reply exists to print.
        EXPECT_FALSE(reply.has_value()) << *reply;
    } else {
        // ASSERT ends the test here on an empty reply, so the next line never dereferences one.
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(*reply, c.reply);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, WebSocketReply, ::testing::ValuesIn(reply_cases),
                         [](const auto& info) { return std::string(info.param.name); });

struct StatusCase {
    const char* name;
    TransactionStatus status;
    // Raw JSON for the status value, with its own quotes or braces, because it is spliced
    // unchanged into the expected text.
    const char* text;
};

class TransactionNotificationText : public ::testing::TestWithParam<StatusCase> {};

TEST_P(TransactionNotificationText, WritesEveryStatus) {
    TransactionRecord record;
    // The quote inside the signature must come out escaped, and the slot is the largest unsigned
    // 64-bit value, so a signed or floating-point conversion would show. The addresses, amount,
    // fee and block time are filled in but absent from the expected text, which proves they are
    // not sent.
    record.signature = "5Sig\"x";
    record.from = "from-address";
    record.to = "to-address";
    record.amount = 1000;
    record.fee = 4750;
    record.block_time = 1700000000;
    record.slot = 18446744073709551615ULL;
    record.status = GetParam().status;
    EXPECT_EQ(transaction_notification(record),
              std::string(R"({"jsonrpc":"2.0","method":"transactionNotification","params":{"signature":"5Sig\"x",)"
                          R"("slot":18446744073709551615,"status":)") +
                  GetParam().text + "}}");
}

// Failed is the one status here written as an object, with its message as the member's value; the
// others are plain strings. Its message contains quotes to check escaping at that depth.
INSTANTIATE_TEST_SUITE_P(Statuses, TransactionNotificationText,
                         ::testing::Values(StatusCase{"Pending", StatusPending{}, R"("Pending")"},
                                           StatusCase{"Processing", StatusProcessing{}, R"("Processing")"},
                                           StatusCase{"Confirmed", StatusConfirmed{}, R"("Confirmed")"},
                                           StatusCase{"Finalized", StatusFinalized{}, R"("Finalized")"},
                                           StatusCase{"Failed", StatusFailed{"out of \"lamports\""},
                                                      R"({"Failed":"out of \"lamports\""})"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The two hashes differ only in their last digit, 12 against 11, so sending the parent's hash by
// mistake would fail. The parent slot, block time and transaction list must not appear in the
// text.
TEST(SlotNotificationText, WritesBlockhashSlotAndCount) {
    Block block;
    block.slot = 12;
    block.blockhash = "QUIVEN000000000000000000000000000000000012";
    block.previous_blockhash = "QUIVEN000000000000000000000000000000000011";
    block.parent_slot = 11;
    block.block_time = 1700000000;
    block.tx_count = 3;
    block.transactions = {"a", "b", "c"};
    EXPECT_EQ(slot_notification(block), R"({"jsonrpc":"2.0","method":"slotNotification","params":{"blockhash":)"
                                        R"("QUIVEN000000000000000000000000000000000012","slot":12,"txCount":3}})");
}

}  // namespace
