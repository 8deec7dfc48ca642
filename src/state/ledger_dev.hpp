#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "state/ledger_state.hpp"
#include "state/transaction_store.hpp"

namespace quiven {

// What --dev keeps beside the ledger. Changed only with the write gate closed.
struct LedgerState::Dev {
    struct Snapshot {
        std::uint64_t id = 0;
        // Where the undo journal stood, and what the counters and the stored transfers
        // were, when it was taken: transfers are only ever appended, so the store needs
        // no journal entry of its own.
        std::size_t journal_size = 0;
        TransactionStore::Mark transactions;
        std::uint64_t transaction_count = 0;
        // Slots, blocks and time: the log is only appended to, so its two lengths say
        // what to cut.
        std::uint64_t slot = 0;
        std::uint64_t block_height = 0;
        std::uint64_t sealed_blocks = 0;
        std::uint64_t logged_transfers = 0;
        LedgerClock::Setting clock;
        LedgerBooks::Totals books;
    };
    // The clock as it was when --dev was turned on, for reset().
    LedgerClock::Setting start_clock;
    // Oldest first; ids increase along it.
    std::vector<Snapshot> snapshots;
    std::uint64_t next_id = 1;
    // The ledger as it was when --dev was turned on, in state-file bytes, for reset().
    std::string start;
};

}  // namespace quiven
