#include <gtest/gtest.h>

#include "../fuzz_corpus.hpp"

#include "../../fuzz/state_file_check.hpp"

using namespace quiven;

// Replays the state-file loader's fuzzing corpus: real files of each format version and
// what the fuzzer found, each loaded or refused with one documented line.
TEST(StateFileCorpus, EveryInputLoadsOrIsRefusedWithOneLine) {
    const auto corpus = quiven::test::read_fuzz_corpus("state_file");
    for (const auto& [path, bytes] : corpus) {
        EXPECT_EQ(fuzz::state_file_problems(bytes), "") << path;
    }
    EXPECT_GE(corpus.size(), 2u);
}
