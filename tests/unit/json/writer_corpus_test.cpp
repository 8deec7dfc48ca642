#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../../fuzz/json_round_trip.hpp"

using namespace quiven;

// Replays the writer's fuzzing corpus: whatever the reader accepts is written so that it
// reads back to the same value, and the written text is stable.
TEST(JsonWriterCorpus, WhatIsWrittenReadsBackToTheSameValue) {
    std::size_t replayed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(QUIVEN_FUZZ_CORPUS "/json_writer")) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        EXPECT_EQ(fuzz::json_round_trip_problem(bytes.str()), "") << entry.path();
        ++replayed;
    }
    EXPECT_GE(replayed, 10u);
}
