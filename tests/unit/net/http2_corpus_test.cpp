#include <gtest/gtest.h>

#include "../fuzz_corpus.hpp"

#include "../../fuzz/http2_driver.hpp"

using namespace quiven;

// Replays the HTTP/2 fuzzing corpus through the codec: every input stays within the body
// budget and leaves no stream open past its deadlines.
TEST(Http2Corpus, EveryInputKeepsTheBudgetAndTheDeadlines) {
    const auto corpus = quiven::test::read_fuzz_corpus("http2");
    for (const auto& [path, bytes] : corpus) {
        const char* fault = fuzz::drive_http2_codec(bytes);
        EXPECT_EQ(fault, nullptr) << path << ": " << fault;
    }
    EXPECT_GE(corpus.size(), 10u);
}
