#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

// The fuzz target itself: its checks abort on any input that breaks them.
#include "../../fuzz/websocket_fuzz.cpp"

// Replays the WebSocket frames corpus through the fuzz target's checks.
TEST(WebSocketCorpus, EveryInputLeavesWellFormedFramesWithinBounds) {
    std::size_t replayed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(QUIVEN_FUZZ_CORPUS "/websocket")) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        const std::string input = bytes.str();
        SCOPED_TRACE(entry.path().string());
        EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()), 0);
        ++replayed;
    }
    EXPECT_GE(replayed, 10u);
}
