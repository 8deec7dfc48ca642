#include <gtest/gtest.h>

#include <string>

#include "../answer.hpp"
#include "../fuzz_corpus.hpp"

#include "handlers/rpc.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "state/ledger_state.hpp"

using namespace quiven;

// The request read straight from the text must be exactly the one the general path reads
// (parse, then read_rpc_request), and every body outside its shape must be left to the
// general path.

namespace {

const std::string genesis = "qvenx1genesis" + std::string(32, '0');

struct PlainCase {
    std::string body;
    // Whether the direct reader takes the body; when it does not, the general path
    // answers (a parse error, a refused record, or a request of a shape it alone reads).
    bool plain;
};

std::string describe(const RpcRequest& r) {
    return r.jsonrpc + " | " + json::to_string(r.id) + " | " + r.method + " | " + json::to_string(r.params);
}

// Reads `body` both ways and checks that the direct reader takes exactly the bodies it
// should, and reads them as the general path does.
void expect_same_request(const std::string& body, bool plain) {
    RpcRequest direct;
    const bool handled = read_plain_rpc_request(body, direct);
    EXPECT_EQ(handled, plain) << body;
    if (!handled) return;
    auto parsed = json::parse(body);
    ASSERT_TRUE(parsed.has_value()) << body << ": " << parsed.error().description;
    auto general = read_rpc_request(*parsed);
    ASSERT_TRUE(general.has_value()) << body << ": " << general.error();
    EXPECT_EQ(direct.jsonrpc, general->jsonrpc) << body;
    EXPECT_EQ(direct.id, general->id) << body;
    EXPECT_EQ(direct.method, general->method) << body;
    EXPECT_EQ(direct.params, general->params) << body;
    EXPECT_EQ(describe(direct), describe(*general)) << body;
}

std::string rpc(const std::string& members) { return "{" + members + "}"; }

// `depth` arrays, one in the other, around a 1.
std::string nested(std::size_t depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); }

std::vector<PlainCase> cases() {
    const std::string ok = R"("jsonrpc":"2.0","method":"getBalance","params":[")" + genesis + R"("])";
    std::vector<PlainCase> c = {
        // The usual shapes, members in several orders, with and without params.
        {rpc(R"("jsonrpc":"2.0","id":1,"method":"getBalance","params":[")" + genesis + R"("])"), true},
        {rpc(R"("params":[")" + genesis + R"("],"method":"getBalance","id":1,"jsonrpc":"2.0")"), true},
        {rpc(R"("id":1,"params":[")" + genesis + R"("],"jsonrpc":"2.0","method":"getBalance")"), true},
        {rpc(R"("method":"sendTransaction","jsonrpc":"2.0","params":[")" + genesis +
             R"(","bench-recipient",1],"id":7)"),
         true},
        {rpc(R"("jsonrpc":"2.0","id":1,"method":"getSlot")"), true},
        {rpc(R"("jsonrpc":"2.0","id":1,"method":"getSlot","params":[])"), true},
        {rpc(R"("jsonrpc":"2.0","id":1,"method":"getSlot","params":{})"), true},
        {rpc(R"("jsonrpc":"2.0","id":1,"method":"getSlot","params":null)"), true},
        {rpc(R"("jsonrpc":"2.0","id":1,"method":"getSlot","params":"text")"), true},
        {rpc(R"("jsonrpc":"2.0","id":1,"method":"getSlot","params":7)"), true},
        // Params as the methods take them: config objects (kept in document order with
        // duplicates, as the general path keeps them), nesting up to the limit, literals.
        {rpc(R"("jsonrpc":"2.0","id":1,"method":"getAccountInfo","params":[")" + genesis +
             R"(",{"encoding":"base64","commitment":"finalized"}])"),
         true},
        {rpc(R"("jsonrpc":"2.0","id":1,"method":"getBlock","params":[5,{"b":1,"a":2,"b":3}])"), true},
        {rpc(R"("jsonrpc":"2.0","id":1,"method":"m","params":[true,false,null,0,-1,[],{},[[1,[2]]],{"k":{"k":[]}}])"),
         true},
        {rpc(R"("jsonrpc":"2.0","id":1,"method":"m","params":)" + nested(json::PlainCursor::max_depth)), true},
        {rpc(R"("jsonrpc":"2.0","id":1,"method":"m","params":)" + nested(json::PlainCursor::max_depth + 1)), false},
        {rpc(R"("jsonrpc":"2.0","id":1,"method":"m","params":)" + std::string(200, '[') + std::string(200, ']')),
         false},
        {rpc(R"("jsonrpc":"2.0","id":1,"method":"m","params":)" + std::string(100000, '[')), false},
        // White space of every kind JSON allows, wherever it allows it.
        {" \t\r\n{ \"jsonrpc\" : \"2.0\" ,\n\"id\"\t:\r1 , \"method\" : \"getSlot\" , \"params\" : [ 1 , { \"a\" : 2 } "
         "] "
         "}\n\r\t ",
         true},
        {"{\"jsonrpc\"\t:\"2.0\"\r\n,\"id\":\"\"\t,\"method\"\n:\"getSlot\"\t}", true},
        {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"getSlot\"}\f", false},
        {"\xEF\xBB\xBF" + rpc(R"("jsonrpc":"2.0","id":1,"method":"getSlot")"), false},
        // Ids of every form: scalars are read directly, the rest by the general path.
        {rpc(R"("jsonrpc":"2.0","id":"abc","method":"getSlot")"), true},
        {rpc(R"("jsonrpc":"2.0","id":"","method":"getSlot")"), true},
        {rpc(R"("jsonrpc":"2.0","id":null,"method":"getSlot")"), true},
        {rpc(R"("jsonrpc":"2.0","id":true,"method":"getSlot")"), true},
        {rpc(R"("jsonrpc":"2.0","id":0,"method":"getSlot")"), true},
        {rpc(R"("jsonrpc":"2.0","id":-5,"method":"getSlot")"), true},
        {rpc(R"("jsonrpc":"2.0","id":999999999999999999,"method":"getSlot")"), true},
        {rpc(R"("jsonrpc":"2.0","id":-999999999999999999,"method":"getSlot")"), true},
        {rpc(R"("jsonrpc":"2.0","id":1234567890123456789,"method":"getSlot")"), false},
        {rpc(R"("jsonrpc":"2.0","id":9223372036854775808,"method":"getSlot")"), false},
        {rpc(R"("jsonrpc":"2.0","id":18446744073709551615,"method":"getSlot")"), false},
        {rpc(R"("jsonrpc":"2.0","id":18446744073709551616,"method":"getSlot")"), false},
        {rpc(R"("jsonrpc":"2.0","id":-9223372036854775808,"method":"getSlot")"), false},
        {rpc(R"("jsonrpc":"2.0","id":-0,"method":"getSlot")"), false},
        {rpc(R"("jsonrpc":"2.0","id":0.0,"method":"getSlot")"), false},
        {rpc(R"("jsonrpc":"2.0","id":7.5,"method":"getSlot")"), false},
        {rpc(R"("jsonrpc":"2.0","id":1e3,"method":"getSlot")"), false},
        {rpc(R"("jsonrpc":"2.0","id":1E3,"method":"getSlot")"), false},
        {rpc(R"("jsonrpc":"2.0","id":01,"method":"getSlot")"), false},
        {rpc(R"("jsonrpc":"2.0","id":-,"method":"getSlot")"), false},
        {rpc(R"("jsonrpc":"2.0","id":+1,"method":"getSlot")"), false},
        {rpc(R"("jsonrpc":"2.0","id":[1,2],"method":"getSlot")"), false},
        {rpc(R"("jsonrpc":"2.0","id":{"b":1,"a":2},"method":"getSlot")"), false},
        // Strings with escapes, control bytes or anything beyond ASCII, in keys and values,
        // at every position of the eight-byte blocks the scan reads.
        {rpc(R"("jsonrpc":"2.0","id":1,"method":"get\u0053lot")"), false},
        {rpc(R"("jsonrpc":"2.0","\u0069d":1,"method":"getSlot")"), false},
        {rpc(R"("jsonrpc":"2.0","id":"a\"b","method":"getSlot")"), false},
        {rpc(R"("jsonrpc":"2.0","id":"a\\","method":"getSlot")"), false},
        {rpc(R"("jsonrpc":"2.0","id":1,"method":"getSlot","params":["\u00e9\ud83d\ude00"])"), false},
        {rpc("\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"getSlot\",\"params\":[\"\xC3\xA9\"]"), false},
        {rpc("\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"getSlot\",\"params\":[\"\xFF\"]"), false},
        {rpc("\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"getSlot\",\"params\":[\"\x7F\"]"), false},
        {rpc("\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"getSlot\",\"params\":[\"a\tb\"]"), false},
        {rpc("\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"getSlot\",\"params\":[\" ~ "
             "!#$%&'()*+,-./09:;<=>?@AZ[]^_`az{|}\"]"),
         true},
        // Members: missing, given twice, unknown, of the wrong type.
        {rpc(R"("jsonrpc":"2.0","method":"getSlot")"), false},
        {rpc(R"("id":1,"method":"getSlot")"), false},
        {rpc(R"("jsonrpc":"2.0","id":1)"), false},
        {rpc(R"("jsonrpc":"2.0","id":1,"id":2,"method":"getSlot")"), false},
        {rpc(R"("jsonrpc":"2.0","jsonrpc":"2.0","id":1,"method":"getSlot")"), false},
        {rpc(R"("jsonrpc":"2.0","id":1,"method":"getSlot","method":"getSlot")"), false},
        {rpc(R"("jsonrpc":"2.0","id":1,"method":"getSlot","params":[],"params":[])"), false},
        {rpc(R"("jsonrpc":"2.0","id":1,"method":"getSlot","foo":1)"), false},
        {rpc(R"("Id":1,"jsonrpc":"2.0","id":1,"method":"getSlot")"), false},
        {rpc(R"("jsonrpc":2,"id":1,"method":"getSlot")"), false},
        {rpc(R"("jsonrpc":null,"id":1,"method":"getSlot")"), false},
        {rpc(R"("jsonrpc":"2.0","id":1,"method":5)"), false},
        {rpc(R"("jsonrpc":"2.0","id":1,"method":["getSlot"])"), false},
        {rpc(R"("jsonrpc":"1.0","id":1,"method":"noSuchMethod")"), true},
        {"{}", false},
        // Not a request object at all, or not JSON.
        {"", false},
        {"   ", false},
        {"null", false},
        {"1", false},
        {R"("x")", false},
        {R"(["2.0",1,"getSlot"])", false},
        {"[" + rpc(ok + R"(,"id":1)") + "," + rpc(ok + R"(,"id":2)") + "]", false},
        {"[]", false},
        // Cut short or followed by more.
        {"{", false},
        {R"({"jsonrpc":"2.0","id":1)", false},
        {R"({"jsonrpc":"2.0","id":1,"method":"getSlot")", false},
        {R"({"jsonrpc":"2.0","id":1,"method":"getSl)", false},
        {R"({"jsonrpc":"2.0","id":tru)", false},
        {R"({"jsonrpc":"2.0","id":1,"method":"getSlot","params":[1)", false},
        {R"({"jsonrpc":"2.0","id":1,"method":"getSlot","params":[1,)", false},
        {R"({"jsonrpc":"2.0","id":1,"method":"getSlot","params":{"a")", false},
        {R"({"jsonrpc":"2.0","id":1,"method":"getSlot"} x)", false},
        {R"({"jsonrpc":"2.0","id":1,"method":"getSlot"}{})", false},
        {R"({"jsonrpc":"2.0","id":1,"method":"getSlot",})", false},
        {R"({"jsonrpc":"2.0","id":1,"method":"getSlot","params":[1,]})", false},
        {R"({"jsonrpc":"2.0","id":1,"method":"getSlot","params":[,1]})", false},
        {R"({"jsonrpc":"2.0","id":1,"method":"getSlot","params":{"a":1,}})", false},
        {R"({"jsonrpc":"2.0","id":1,"method":"getSlot","params":{"a" 1}})", false},
        {R"({"jsonrpc":"2.0","id":1,"method":"getSlot","params":{1:1}})", false},
        {R"({"jsonrpc":"2.0","id":1,"method":"getSlot","params":[1 2]})", false},
        {R"({"jsonrpc":"2.0","id":1,"method":"getSlot" "params":[]})", false},
        {R"({"jsonrpc":"2.0","id":1,"method":"getSlot","params":[01]})", false},
        {R"({"jsonrpc":"2.0","id":1,"method":"getSlot","params":[1.]})", false},
        {R"({"jsonrpc":"2.0","id":1,"method":"getSlot","params":[1true]})", false},
        {R"({"jsonrpc":"2.0","id":1,"method":"getSlot","params":[nulll]})", false},
        {R"({"jsonrpc":"2.0","id":1,"method":"getSlot","params":[True]})", false},
        {R"({"jsonrpc":"2.0","id":1,"method":"getSlot","params":[1]/**/})", false},
        {R"({"jsonrpc":"2.0","id":1,"method":"getSlot","params":[1e999]})", false},
        {std::string(R"({"jsonrpc":"2.0","id":1,"method":"getSlot"})") + '\0', false},
        {std::string(R"({"jsonrpc":"2.0","id":1,"method":"get)") + '\0' + R"(Slot"})", false},
    };
    // Values: a list of addresses as clients send them, and the same number of tiny values
    // in fewer bytes than the tree costs (about one value in 32 bytes is taken).
    auto list = [](const std::string& item, std::size_t n) {
        std::string out = "[" + item;
        for (std::size_t i = 1; i < n; ++i) out += "," + item;
        return rpc(R"("jsonrpc":"2.0","id":1,"method":"getMultipleAccounts","params":[)" + out + "]]");
    };
    c.push_back({list('"' + genesis + '"', 300), true});
    c.push_back({list("0", 300), false});
    c.push_back({list(R"("")", 300), false});
    c.push_back({list(R"({"a":0})", 300), false});
    c.push_back({list("0", 20), true});
    // A byte that leaves a long string to the general path, at each offset of a block.
    for (const char* bad : {"\\n", "\x01", "\x1F", "\x7F", "\x80", "\\\\", "\\\""}) {
        for (std::size_t at = 0; at < 20; ++at) {
            std::string text(20, 'x');
            text.insert(at, bad);
            c.push_back({rpc(R"("jsonrpc":"2.0","id":1,"method":"getSlot","params":[")" + text + R"("])"), false});
        }
    }
    return c;
}

std::string answer(LedgerState& state, const std::string& body) {
    HttpRequest request;
    request.method = "POST";
    request.target = "/";
    request.headers.add("content-type", "application/json");
    request.body = body;
    HttpResponse response = test::rpc_answer(state, request);
    std::string text = std::to_string(response.status) + "\n";
    for (const auto& [name, value] : response.headers) text += name + ": " + value + "\n";
    return text + response.body;
}

}  // namespace

TEST(PlainRequest, ReadsExactlyWhatTheGeneralPathReadsOrLeavesTheBodyToIt) {
    for (const auto& c : cases()) expect_same_request(c.body, c.plain);
}

TEST(PlainRequest, FuzzCorpusReadsTheSameEitherWay) {
    const auto corpus = quiven::test::read_fuzz_corpus("rpc");
    ASSERT_GE(corpus.size(), 10u);
    for (const auto& [path, bytes] : corpus) {
        RpcRequest direct;
        if (!read_plain_rpc_request(bytes, direct)) continue;
        expect_same_request(bytes, true);
    }
}

// The whole answer to a body the direct reader takes is the one the general path gives:
// status, fields and body, byte for byte.
TEST(PlainRequest, AnswersAsTheGeneralPathDoes) {
    auto state = LedgerState::new_state();
    const std::string bodies[] = {
        rpc(R"("jsonrpc":"2.0","id":1,"method":"getBalance","params":[")" + genesis + R"("])"),
        rpc(R"("params":[")" + genesis + R"("],"id":"x","method":"getBalance","jsonrpc":"2.0")"),
        rpc(R"("jsonrpc":"2.0","id":-3,"method":"getBalance","params":["nobody"])"),
        rpc(R"("jsonrpc":"2.0","id":null,"method":"getBalance")"),
        rpc(R"("jsonrpc":"2.0","id":1,"method":"getAccountInfo","params":[")" + genesis +
            R"(",{"encoding":"base64"}])"),
        rpc(R"("jsonrpc":"2.0","id":1,"method":"getSlot")"),
        rpc(R"("jsonrpc":"2.0","id":1,"method":"noSuchMethod","params":[1])"),
    };
    for (const auto& body : bodies) {
        RpcRequest direct;
        ASSERT_TRUE(read_plain_rpc_request(body, direct)) << body;

        auto parsed = json::parse(body);
        ASSERT_TRUE(parsed.has_value()) << body;
        auto general = read_rpc_request(*parsed);
        ASSERT_TRUE(general.has_value()) << body;
        std::string expected_body;
        handle_rpc(*state, *general, expected_body);

        EXPECT_EQ(answer(*state, body), "200\ncontent-type: application/json\n" + expected_body) << body;
    }
}
