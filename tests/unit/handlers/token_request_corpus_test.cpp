#include <gtest/gtest.h>

#include "../fuzz_corpus.hpp"

#include "../../fuzz/create_token_check.hpp"

using namespace quiven;

// Replays the createToken record reader's fuzzing corpus: objects and arrays only are
// accepted, and every refusal is one of the documented kinds.
TEST(CreateTokenCorpus, EveryInputIsReadOrRefusedAsDocumented) {
    const auto corpus = quiven::test::read_fuzz_corpus("create_token");
    for (const auto& [path, bytes] : corpus) {
        EXPECT_EQ(fuzz::create_token_problem(bytes), "") << path;
    }
    EXPECT_GE(corpus.size(), 10u);
}
