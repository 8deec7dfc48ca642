#pragma once

#include <cstdint>
#include <string>

#include "state/ledger_state.hpp"
#include "state/sharded_map.hpp"

namespace quiven {

// The storage behind LedgerState. Only ledger_state.cpp (and the unit tests' seeding
// helper) include this header: a handler never sees a map.
struct LedgerState::Maps {
    ShardedMap<std::string, Account> accounts;
    ShardedMap<std::string, TransactionRecord> transactions;
    ShardedMap<std::string, TransactionRecord> pending_transactions;
    ShardedMap<std::uint64_t, Block> blocks;
    ShardedMap<std::string, TokenMint> token_mints;
    ShardedMap<std::string, TokenAccount> token_accounts;
};

}  // namespace quiven
