#include <gtest/gtest.h>

#include "../fuzz_corpus.hpp"

#include "../../fuzz/json_round_trip.hpp"

using namespace quiven;

// Replays the writer's fuzzing corpus: whatever the reader accepts is written so that it
// reads back to the same value, and the written text is stable.
TEST(JsonWriterCorpus, WhatIsWrittenReadsBackToTheSameValue) {
    const auto corpus = quiven::test::read_fuzz_corpus("json_writer");
    for (const auto& [path, bytes] : corpus) {
        EXPECT_EQ(fuzz::json_round_trip_problem(bytes), "") << path;
    }
    EXPECT_GE(corpus.size(), 10u);
}
