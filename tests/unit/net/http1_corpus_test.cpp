#include <gtest/gtest.h>

#include "../fuzz_corpus.hpp"

#include "../../fuzz/http1_driver.hpp"

using namespace quiven;

// Replays the HTTP/1.1 fuzzing corpus through the session: every input gets whole answers,
// one per request the application answered, and the session ends with the client's stream.
TEST(Http1Corpus, EveryInputIsAnsweredWholeAndEnds) {
    const auto corpus = quiven::test::read_fuzz_corpus("http1");
    for (const auto& [path, bytes] : corpus) {
        const char* fault = fuzz::drive_http1_session(bytes);
        EXPECT_EQ(fault, nullptr) << path << ": " << fault;
    }
    EXPECT_GE(corpus.size(), 10u);
}
