#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "state/ledger_state.hpp"
#include "types/result.hpp"

namespace quiven {

// What one snapshot held, for the log line after a save.
struct SnapshotSummary {
    std::size_t accounts = 0;
    std::size_t transactions = 0;
    std::size_t bytes = 0;
};

// What the header of a state file says about the payload after it.
struct SnapshotHeader {
    std::uint32_t version = 0;
    std::uint64_t payload_size = 0;
    std::uint32_t payload_crc = 0;
};

// The ledger as the bytes of a state file, and back. The layout is described in
// docs/state-file.md; every integer is little-endian.
class LedgerSnapshot {
public:
    static constexpr char magic[8] = {'Q', 'V', 'N', 'L', 'E', 'D', 'G', 'R'};
    // Written by this program; files of every version from the oldest on are read.
    static constexpr std::uint32_t format_version = 3;
    static constexpr std::uint32_t oldest_format_version = 1;
    static constexpr std::size_t header_size = 32;

    // A consistent cut: closes the ledger's write gate while it copies, so every write
    // operation is in it whole or not at all. Readers go on meanwhile.
    static std::string encode(const LedgerState& state, SnapshotSummary* summary = nullptr);

    // The header at the start of a file of `file_size` bytes, checked against that size:
    // `start` holds the file's first bytes, up to header_size of them. A file can be judged
    // by this before any more of it is read.
    static Result<SnapshotHeader, std::string> read_header(std::string_view start, std::uint64_t file_size);

    // A new ledger holding what `bytes` hold, or a one-line description of what is wrong
    // with them ("truncated: ...", "corrupted: ...", "written by a newer version ...",
    // "not a state file ..."). With `history_limit` (0: none) the ledger keeps blocks under
    // that limit (LedgerState::keep_blocks), and keeps only the newest that many of the
    // file's transfers, in the order the file holds them.
    static Result<std::shared_ptr<LedgerState>, std::string> decode(std::string_view bytes,
                                                                    std::uint64_t history_limit = 0);
};

}  // namespace quiven
