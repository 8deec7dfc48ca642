#pragma once

// The checked-in seed corpus of one fuzz target (tests/fuzz/corpus/<name>), read whole, for
// the unit tests that replay it.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quiven::test {

struct CorpusInput {
    std::filesystem::path path;
    std::string bytes;
};

inline std::vector<CorpusInput> read_fuzz_corpus(std::string_view name) {
    std::vector<CorpusInput> inputs;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(QUIVEN_FUZZ_CORPUS) / name)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        inputs.push_back({entry.path(), std::move(bytes).str()});
    }
    return inputs;
}

}  // namespace quiven::test
