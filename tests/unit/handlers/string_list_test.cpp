#include <gtest/gtest.h>

#include <string>

#include "../answer.hpp"
#include "handlers/methods.hpp"
#include "handlers/params.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "state/constants.hpp"
#include "state/ledger_state.hpp"

using namespace quiven;

// A request's params, read as parse_request reads them, keep an array's strings past its
// first elements as texts; getMultipleAccounts and getSignatureStatuses must answer such a
// list exactly as they answer the same list read as a tree, found entries included.

namespace {

// The result of `method` for `params` read as a tree (`parse`) or as a request's.
std::string call(Method method, LedgerState& state, const std::string& params, bool as_request) {
    const std::string body = R"({"params":)" + params + "}";
    auto request = as_request ? json::parse_request(body, params_reach()) : json::parse(body);
    EXPECT_TRUE(request.has_value()) << params;
    if (!request) return "unparsable params";
    MethodResult result = method(state, *request->as_object().find("params"));
    if (!result) return "error " + std::to_string(result.error().code) + " " + result.error().message;
    return json::to_string(result.value());
}

// The signature of a transfer now stored in `state`.
std::string stored_signature(LedgerState& state) {
    auto post = [&](const std::string& method, const std::string& params) {
        HttpRequest r;
        r.method = "POST";
        r.target = "/";
        r.headers.add("Content-Type", "application/json");
        r.body = R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}";
        return test::rpc_answer(state, r).body;
    };
    post("requestAirdrop", R"(["list-payer",1000000])");
    const std::string sent = post("sendTransaction", R"(["list-payer","list-payee",250])");
    const std::string prefix = R"("result":")";
    const auto begin = sent.find(prefix);
    EXPECT_NE(begin, std::string::npos) << sent;
    if (begin == std::string::npos) return {};
    const auto start = begin + prefix.size();
    return sent.substr(start, sent.find('"', start) - start);
}

}  // namespace

TEST(StringLists, AreAnsweredAsTheSameListReadAsATree) {
    auto state = LedgerState::new_state();
    const std::string genesis = std::string("\"") + genesis_address + "\"";
    const std::string signature = "\"" + stored_signature(*state) + "\"";
    ASSERT_GT(signature.size(), 2u);
    // Lists where the found entries sit among the first elements, past them, or both, with
    // strings that are escaped, empty and of other kinds between them; with the number of
    // found entries each answers.
    const struct {
        std::string list;
        std::size_t found;
    } cases[] = {
        {"[[]]", 0},
        {"[[%]]", 1},
        {"[[1,2,3,4,5,6,7,%]]", 1},
        {R"([[1,2,3,4,5,6,7,"nobody",%,"",null,[%],{"a":%},%,"\u006eobody"]])", 2},
        {R"([[%,"a",%,"b",%,"c",%,"d",%,"e",%]])", 6},
        {R"([["",0,"",0,"",0,"",0,"",0,"",0]])", 0},
        {R"([["nobody"],[%,%,%,%,%,%,%,%]])", 0},
    };
    const struct {
        quiven::Method method;
        std::string found;
        std::string marker;  // once in each found entry
    } methods[] = {{methods::get_multiple_accounts, genesis, "lamports"},
                   {methods::get_signature_statuses, signature, "confirmationStatus"}};
    for (const auto& m : methods) {
        for (const auto& c : cases) {
            std::string list = c.list;
            for (auto at = list.find('%'); at != std::string::npos; at = list.find('%')) list.replace(at, 1, m.found);
            const std::string as_tree = call(m.method, *state, list, false);
            EXPECT_EQ(call(m.method, *state, list, true), as_tree) << list;
            std::size_t found = 0;
            for (auto at = as_tree.find(m.marker); at != std::string::npos; at = as_tree.find(m.marker, at + 1))
                ++found;
            EXPECT_EQ(found, c.found) << as_tree;
        }
    }
}
