#include <gtest/gtest.h>

#include "../fuzz_corpus.hpp"

#include "../../fuzz/state_file_check.hpp"

#include <cstdint>
#include <cstring>
#include <string>

#include "state/ledger_snapshot.hpp"
#include "state/ledger_state.hpp"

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

// The seeds are real saves of the earlier formats: each must still load, whole, and be
// saved again in the current format.
TEST(StateFileCorpus, FilesOfEveryEarlierFormatStillLoad) {
    for (const char* name : {"format-1-varied", "format-2-varied"}) {
        bool found = false;
        for (const auto& [path, bytes] : quiven::test::read_fuzz_corpus("state_file")) {
            if (path.filename() != name) continue;
            found = true;
            auto loaded = LedgerSnapshot::decode(bytes);
            ASSERT_TRUE(loaded) << name << ": " << loaded.error();
            EXPECT_GT((*loaded)->transaction_record_count(), 0u) << name;
            const std::string saved = LedgerSnapshot::encode(**loaded);
            std::uint32_t version = 0;
            std::memcpy(&version, saved.data() + 8, sizeof version);
            EXPECT_EQ(version, LedgerSnapshot::format_version) << name;
        }
        EXPECT_TRUE(found) << name;
    }
}
