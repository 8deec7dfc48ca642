#include <gtest/gtest.h>

#include "../fuzz_corpus.hpp"

// The fuzz target itself: its checks abort on any input that breaks them.
#include "../../fuzz/websocket_fuzz.cpp"

// Replays the WebSocket frames corpus through the fuzz target's checks.
TEST(WebSocketCorpus, EveryInputLeavesWellFormedFramesWithinBounds) {
    const auto corpus = quiven::test::read_fuzz_corpus("websocket");
    for (const auto& [path, bytes] : corpus) {
        SCOPED_TRACE(path.string());
        EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
    }
    EXPECT_GE(corpus.size(), 10u);
}
