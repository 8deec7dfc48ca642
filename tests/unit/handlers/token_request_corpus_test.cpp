#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../../fuzz/create_token_check.hpp"

using namespace quiven;

// Replays the createToken record reader's fuzzing corpus: objects and arrays only are
// accepted, and every refusal is one of the documented kinds.
TEST(CreateTokenCorpus, EveryInputIsReadOrRefusedAsDocumented) {
    std::size_t replayed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(QUIVEN_FUZZ_CORPUS "/create_token")) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        EXPECT_EQ(fuzz::create_token_problem(bytes.str()), "") << entry.path();
        ++replayed;
    }
    EXPECT_GE(replayed, 10u);
}
