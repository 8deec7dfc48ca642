#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "handlers/rpc.hpp"
#include "json/reader.hpp"
#include "state/ledger_state.hpp"

using namespace quiven;

// Replays the fuzzing corpus through POST /: every input gets one of the documented
// answers, and every 200 answer is valid JSON.
TEST(RpcCorpus, EveryInputGetsADocumentedAnswer) {
    auto state = LedgerState::new_state();
    std::size_t replayed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(QUIVEN_FUZZ_CORPUS "/rpc")) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();

        HttpRequest request;
        request.method = "POST";
        request.target = "/";
        request.headers.add("content-type", "application/json");
        request.body = bytes.str();
        HttpResponse response = rpc_endpoint(*state, request);

        EXPECT_TRUE(response.status == 200 || response.status == 400 || response.status == 422)
            << entry.path() << " -> " << response.status;
        if (response.status == 200) {
            EXPECT_TRUE(json::parse(response.body).has_value()) << entry.path() << ": " << response.body;
        }
        ++replayed;
    }
    EXPECT_GE(replayed, 10u);
}
