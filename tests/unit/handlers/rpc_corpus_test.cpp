#include <gtest/gtest.h>

#include "../../fuzz/rpc_id_check.hpp"
#include "../answer.hpp"
#include "../fuzz_corpus.hpp"

#include "handlers/rpc.hpp"
#include "json/reader.hpp"
#include "state/ledger_state.hpp"

using namespace quiven;

// Replays the fuzzing corpus through POST /: every input gets one of the documented
// answers, and every 200 answer is valid JSON echoing the id as the tree reader gives it.
TEST(RpcCorpus, EveryInputGetsADocumentedAnswer) {
    auto state = LedgerState::new_state();
    const auto corpus = quiven::test::read_fuzz_corpus("rpc");
    for (const auto& [path, bytes] : corpus) {
        HttpRequest request;
        request.method = "POST";
        request.target = "/";
        request.headers.add("content-type", "application/json");
        request.body = bytes;
        HttpResponse response = test::rpc_answer(*state, request);

        EXPECT_TRUE(response.status == 200 || response.status == 400 || response.status == 422)
            << path << " -> " << response.status;
        if (response.status == 200) {
            EXPECT_EQ(fuzz::rpc_id_problem(request.body, response.body), "") << path << ": " << response.body;
        }
    }
    EXPECT_GE(corpus.size(), 10u);
}
