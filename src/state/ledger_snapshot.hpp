#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "state/ledger_state.hpp"

namespace quiven {

// What one snapshot held, for the log line after a save.
struct SnapshotSummary {
    std::size_t accounts = 0;
    std::size_t transactions = 0;
    std::size_t bytes = 0;
};

// The ledger as the bytes of a state file, and back. The layout is described in
// docs/state-file.md; every integer is little-endian.
class LedgerSnapshot {
public:
    static constexpr char magic[8] = {'Q', 'V', 'N', 'L', 'E', 'D', 'G', 'R'};
    static constexpr std::uint32_t format_version = 1;
    static constexpr std::size_t header_size = 32;

    // A consistent cut: closes the ledger's write gate while it copies, so every write
    // operation is in it whole or not at all. Readers go on meanwhile.
    static std::string encode(const LedgerState& state, SnapshotSummary* summary = nullptr);

    // A new ledger holding what `bytes` hold, or a one-line description of what is wrong
    // with them ("truncated: ...", "corrupted: ...", "written by a newer version ...",
    // "not a state file ...").
    static std::variant<std::shared_ptr<LedgerState>, std::string> decode(std::string_view bytes);
};

}  // namespace quiven
