#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../../fuzz/http2_driver.hpp"

using namespace quiven;

// Replays the HTTP/2 fuzzing corpus through the codec: every input stays within the body
// budget and leaves no stream open past its deadlines.
TEST(Http2Corpus, EveryInputKeepsTheBudgetAndTheDeadlines) {
    std::size_t replayed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(QUIVEN_FUZZ_CORPUS "/http2")) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        const char* fault = fuzz::drive_http2_codec(bytes.str());
        EXPECT_EQ(fault, nullptr) << entry.path() << ": " << fault;
        ++replayed;
    }
    EXPECT_GE(replayed, 10u);
}
