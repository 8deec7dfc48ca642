#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "state/broadcast.hpp"
#include "state/sharded_map.hpp"
#include "state/write_gate.hpp"
#include "types/ledger_records.hpp"
#include "types/status_records.hpp"

namespace quiven {

// The one shared ledger. Counters are atomic; each map is sharded with a reader/writer
// lock per shard. No operation holds two guards of one map at the same time.
class LedgerState {
public:
    // The genesis state: one account holding the whole supply, everything else empty.
    static std::shared_ptr<LedgerState> new_state();

    // Logs the four start-up lines of the ledger's services; starts no work.
    void start_background_services();

    std::uint64_t get_balance(std::string_view address) const;

    // Moves `amount` from `from` to `to` and charges the fee to `from`. The balance check
    // and the debit run under one write guard of the sender, so concurrent transfers can
    // never spend the same lamports twice. Returns the stored record or the error text.
    std::variant<TransactionRecord, std::string> process_transaction(const TransferRequest& request);

    // Credits `lamports` to `address` (creating the account) and returns a fresh signature.
    std::string airdrop(const std::string& address, std::uint64_t lamports);

    // Stores a new mint and charges the authority the creation fee (held at 0).
    TokenMint create_token(const CreateTokenRequest& request);

    NetworkStats network_stats() const;

    // Whole seconds and exact seconds since the ledger was created.
    std::uint64_t uptime_seconds() const;
    double elapsed_seconds() const;

    std::atomic<std::uint64_t> slot{0};
    std::atomic<std::uint64_t> block_height{0};
    std::atomic<std::uint64_t> transaction_count{0};

    ShardedMap<std::string, Account> accounts;
    ShardedMap<std::string, TransactionRecord> transactions;
    ShardedMap<std::string, TransactionRecord> pending_transactions;
    ShardedMap<std::uint64_t, Block> blocks;
    ShardedMap<std::string, TokenMint> token_mints;
    ShardedMap<std::string, TokenAccount> token_accounts;

    BroadcastChannel<TransactionRecord> transaction_channel;
    BroadcastChannel<Block> block_channel;

    const std::chrono::steady_clock::time_point start_time;

    // Passed (shared) by every operation that changes the ledger, for its whole duration;
    // closed by a snapshot while it copies. Readers never take it.
    mutable WriteGate write_gate;

    LedgerState();

private:
    // Saving and loading the ledger reads and fills every map and counter.
    friend class LedgerSnapshot;
};

// A new account by the one creation rule: owner "system", no data, no lamports.
Account new_account(const std::string& address);

}  // namespace quiven
