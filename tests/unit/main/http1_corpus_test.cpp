#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../../fuzz/http1_driver.hpp"

using namespace quiven;

// Replays the HTTP/1.1 fuzzing corpus through the session: every input gets whole answers,
// one per request the application answered, and the session ends with the client's stream.
TEST(Http1Corpus, EveryInputIsAnsweredWholeAndEnds) {
    std::size_t replayed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(QUIVEN_FUZZ_CORPUS "/http1")) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        const char* fault = fuzz::drive_http1_session(bytes.str());
        EXPECT_EQ(fault, nullptr) << entry.path() << ": " << fault;
        ++replayed;
    }
    EXPECT_GE(replayed, 10u);
}
