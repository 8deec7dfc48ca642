#pragma once

// What must hold for any bytes given to the state-file loader: they load, or they are
// refused with one line of a documented kind. A loaded ledger saves again, and what it
// saves loads back to a ledger that saves the same bytes' worth.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <zlib.h>

#include "state/ledger_snapshot.hpp"

namespace quiven::fuzz {

// `bytes` with the payload length and both checksums made right, so that mutations reach
// the record reader instead of stopping at the checksum. Shorter than a header: unchanged.
inline std::string resealed(std::string_view bytes) {
    std::string out(bytes);
    constexpr std::size_t header = LedgerSnapshot::header_size;
    if (out.size() < header) return out;
    const std::uint64_t payload = out.size() - header;
    std::memcpy(out.data() + 16, &payload, 8);
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(out.data() + header), static_cast<uInt>(payload)));
    std::memcpy(out.data() + 24, &crc, 4);
    const auto header_crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(out.data()), 28));
    std::memcpy(out.data() + 28, &header_crc, 4);
    return out;
}

inline std::string state_file_problem(std::string_view bytes) {
    auto loaded = LedgerSnapshot::decode(bytes);
    if (!loaded) {
        const std::string& line = loaded.error();
        if (line.empty() || line.find('\n') != std::string::npos) return "a refusal that is not one line: " + line;
        for (std::string_view kind :
             {"truncated: ", "corrupted: ", "not a state file: ", "written by a newer version"}) {
            if (line.starts_with(kind)) return {};
        }
        return "a refusal of no documented kind: " + line;
    }
    const std::string saved = LedgerSnapshot::encode(**loaded);
    auto again = LedgerSnapshot::decode(saved);
    if (!again) return "a loaded ledger saves a file that is refused: " + again.error();
    if (LedgerSnapshot::encode(**again).size() != saved.size()) return "a saved ledger loads back to another";
    return {};
}

// Both the bytes as they are and resealed.
inline std::string state_file_problems(std::string_view bytes) {
    std::string problem = state_file_problem(bytes);
    if (problem.empty()) problem = state_file_problem(resealed(bytes));
    return problem;
}

}  // namespace quiven::fuzz
