#pragma once

#include <cstdint>
#include <string>

#include "state/address_pool.hpp"
#include "state/block_log.hpp"
#include "state/ledger_state.hpp"
#include "state/sharded_map.hpp"
#include "state/transaction_store.hpp"

namespace quiven {

// The storage behind LedgerState. Only ledger_state.cpp (and the unit tests' seeding
// helper) include this header: a handler never sees a map.
struct LedgerState::Maps {
    ShardedMap<std::string, Account> accounts;
    // The senders and recipients of stored transfers; declared before the store that
    // points into it, so it is built first and destroyed last.
    AddressPool addresses{ShardedMap<std::string, Account>::default_shard_count()};
    TransactionStore transactions{addresses};
    ShardedMap<std::string, TransactionRecord> pending_transactions;
    // Blocks read from a state file, whole; the blocks this process seals are in block_log.
    ShardedMap<std::uint64_t, Block> blocks;
    // Made by keep_blocks; null while no block is kept.
    std::unique_ptr<BlockLog> block_log;
    ShardedMap<std::string, TokenMint> token_mints;
    ShardedMap<std::string, TokenAccount> token_accounts;
};

}  // namespace quiven
