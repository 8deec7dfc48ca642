#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "state/broadcast.hpp"
#include "state/function_ref.hpp"
#include "state/ledger_clock.hpp"
#include "state/striped_counter.hpp"
#include "state/undo_journal.hpp"
#include "state/write_gate.hpp"
#include "types/ledger_records.hpp"
#include "types/result.hpp"
#include "types/status_records.hpp"

namespace quiven {

// Why a token operation changed nothing.
enum class TokenError { mint_not_found, token_account_not_found, insufficient_token_balance };

// The text a client reads for it: "Mint not found", "Token account not found",
// "Insufficient token balance".
std::string_view describe(TokenError error);

// Why a transfer changed nothing: the sender holds less than the amount and the fee.
struct InsufficientBalance {
    std::uint64_t have = 0;
    std::uint64_t need = 0;
};

// The text a client reads for it: "Insufficient balance: have H lamports, need N lamports".
std::string describe(const InsufficientBalance& error);

// A transfer as process_transaction stored it. Its signature is kept as the 64 bytes it
// stands for; signature_text() writes their Base58, the signature clients read.
struct TransferReceipt {
    std::array<std::uint8_t, 64> signature{};
    std::uint64_t amount = 0;
    std::uint64_t fee = 0;
    std::int64_t block_time = 0;
    std::uint64_t slot = 0;

    std::string signature_text() const;
};

// The ledger's books: every lamport that came into the accounts or left them other than
// by a transfer between two of them. A state file stores them and a load checks them, so
// a file whose balances were edited is refused. At every cut the write gate allows,
//     genesis supply + airdrops + arranged in = balances + fees + charges + debits + arranged out
// in wrapping 64-bit arithmetic, as the counters themselves wrap.
struct LedgerBooks {
    StripedCounter airdrops;  // lamports credited by airdrops
    StripedCounter fees;      // transfer fees taken from senders
    StripedCounter charges;   // token-creation fees taken from authorities
    StripedCounter debits;    // lamports taken by swaps, and credits lost at the 2^64-1 cap
    // Balances a test suite set (dev_setBalance): what the new balance added or took.
    StripedCounter arranged_in;
    StripedCounter arranged_out;

    // The counters at one cut (taken and put back with the write gate closed, for a
    // snapshot and its revert).
    struct Totals {
        std::uint64_t airdrops = 0, fees = 0, charges = 0, debits = 0, arranged_in = 0, arranged_out = 0;
    };
    Totals totals() const noexcept {
        return {airdrops.load(), fees.load(), charges.load(), debits.load(), arranged_in.load(), arranged_out.load()};
    }
    void restore(const Totals& t) noexcept {
        airdrops.store(t.airdrops);
        fees.store(t.fees);
        charges.store(t.charges);
        debits.store(t.debits);
        arranged_in.store(t.arranged_in);
        arranged_out.store(t.arranged_out);
    }
};

// The one shared ledger. Every change of its records is one of the named operations
// below, and every look-up copies out what it needs while the entry's guard is held; the
// storage behind them and its locking rules are private to ledger_state.cpp. Counters
// and channels are public: they are atomic or synchronised on their own.
class LedgerState {
public:
    // The genesis state: one account holding the whole supply, everything else empty.
    static std::shared_ptr<LedgerState> new_state();

    LedgerState();
    ~LedgerState();
    LedgerState(const LedgerState&) = delete;
    LedgerState& operator=(const LedgerState&) = delete;

    // Readers. A visitor runs while the entry's read guard is held (read_transaction's on
    // a private copy of the record, rebuilt once the guard is gone): it copies out what it
    // needs and must not call back into the ledger. Each returns false, without calling
    // the visitor, when there is no such entry.
    std::uint64_t get_balance(std::string_view address) const;
    bool read_account(std::string_view address, FunctionRef<void(const Account&)> visit) const;
    bool read_transaction(std::string_view signature, FunctionRef<void(const TransactionRecord&)> visit) const;
    bool read_block(std::uint64_t slot, FunctionRef<void(const Block&)> visit) const;
    bool read_mint(std::string_view mint, FunctionRef<void(const TokenMint&)> visit) const;
    bool read_token_account(std::string_view address, FunctionRef<void(const TokenAccount&)> visit) const;

    // Copies of the token accounts whose owner is `owner`, in no defined order. Each is
    // copied under its own read guard; no guard is held when this returns.
    std::vector<TokenAccount> token_accounts_of(std::string_view owner) const;

    // Entry counts, summed shard by shard: not one atomic snapshot.
    std::size_t account_count() const;
    std::size_t transaction_record_count() const;
    std::size_t pending_transaction_count() const;
    std::size_t block_count() const;
    std::size_t mint_count() const;
    std::size_t token_account_count() const;

    // Moves `amount` from `from` to `to` and charges the fee to `from`. Returns what was
    // stored, or what the sender had and needed.
    Result<TransferReceipt, InsufficientBalance> process_transaction(const TransferRequest& request);

    // Credits `lamports` to `address` (creating the account) and returns a fresh signature.
    std::string airdrop(const std::string& address, std::uint64_t lamports);

    // Stores a new mint and charges the authority the creation fee (held at 0).
    TokenMint create_token(const CreateTokenRequest& request);

    // Raises the supply of `mint` by `amount` (held at 2^64-1) and returns the new supply.
    Result<std::uint64_t, TokenError> mint_tokens(std::string_view mint, std::uint64_t amount);

    // Moves `amount` of `mint` from the token account of `from_owner` to that of
    // `to_owner`, creating the destination. Only the source is checked.
    Result<void, TokenError> transfer_token(std::string_view from_owner, std::string_view to_owner,
                                            std::string_view mint, std::uint64_t amount);

    // Takes `amount` from the lamports of `wallet`, held at 0; an unknown wallet is left
    // alone and no account is created. True when an account was there to debit.
    bool debit_swap(std::string_view wallet, std::uint64_t amount);

    NetworkStats network_stats() const;

    // Turns on the record of which transfers each slot holds, so that advance_slots seals
    // blocks with them; with `history_limit` (0: none), keeps only that many of the newest
    // stored transfers, those a state file brought the oldest (a ledger decoded under a
    // limit keeps blocks already). Called once, before the ledger is served. Without it a transfer
    // costs nothing more than before, and no slot ever moves.
    void keep_blocks(std::uint64_t history_limit = 0);
    bool keeps_blocks() const { return blocks_kept_; }

    // Seals the block of the current slot and `n` - 1 empty ones after it, moves the slot
    // and the block height on by `n` (held at 2^64-1) and publishes each block on
    // block_channel. Returns the new slot. Needs keep_blocks().
    std::uint64_t advance_slots(std::uint64_t n);

    // The ledger's time: block_time of new transfers and blocks.
    LedgerClock clock;

    // The controls a test suite drives (--dev, ledger_dev.cpp). Snapshots nest; each keeps
    // the point of the undo journal it was taken at, so a revert costs the changes made
    // since, whatever the size of the ledger.
    //
    // Turns them on and keeps the ledger as it is now for reset(); called once, before
    // serving.
    void enable_dev();
    bool dev_enabled() const { return dev_ != nullptr; }
    // A new snapshot's id. Ids count up from 1 and are never reused.
    std::uint64_t take_snapshot();
    // Puts back everything a client can read as it was when `id` was taken, and discards
    // the snapshots taken after it; `id` stays held. False, changing nothing, when `id` is
    // not held.
    bool revert_to_snapshot(std::uint64_t id);
    // Drops `id` and the snapshots taken after it; false when `id` is not held.
    bool release_snapshot(std::uint64_t id);
    // Sets the lamports of `address`, creating the account (owner "system").
    void set_balance(std::string_view address, std::uint64_t lamports);
    // Sets the amount of the token account of `owner` for `mint`, creating it, and returns
    // its address; the mint must exist.
    Result<std::string, TokenError> set_token_balance(std::string_view owner, std::string_view mint,
                                                      std::uint64_t amount);
    // Back to the ledger enable_dev() kept; every snapshot is dropped.
    void reset();

    // Whole seconds and exact seconds since the ledger was created.
    std::uint64_t uptime_seconds() const;
    double elapsed_seconds() const;

    std::atomic<std::uint64_t> slot{0};
    std::atomic<std::uint64_t> block_height{0};
    // Added to by every transfer and airdrop: striped, so that workers never share its line.
    StripedCounter transaction_count;

    LedgerBooks books;

    BroadcastChannel<TransactionRecord> transaction_channel;
    BroadcastChannel<Block> block_channel;

    const std::chrono::steady_clock::time_point start_time;

    // Passed (shared) by every operation that changes the ledger, for its whole duration;
    // closed by a snapshot while it copies. Readers never take it.
    mutable WriteGate write_gate;

private:
    friend struct LedgerStateTestAccess;
    // Saving and loading the ledger reads and fills every map and counter.
    friend class LedgerSnapshot;
    struct Maps;
    struct Dev;
    // Records the value an operation is about to overwrite; called only while recording.
    void note(UndoKind kind, std::string_view key, std::uint64_t value);
    void undo(const UndoEntry& entry);
    // Forgets in the store a transfer that fell out of the history; one a state file
    // brought also leaves the list of the file's block that holds it (the block of its
    // slot), which keeps counting it.
    // `ref` is the transfer's TransferRef, `loaded` whether a state file brought it.
    void forget(std::uint64_t ref, bool loaded);
    std::unique_ptr<Maps> maps_;
    bool blocks_kept_ = false;
    UndoJournal journal_;
    std::unique_ptr<Dev> dev_;
};

// A new account by the one creation rule: owner "system", no data, no lamports.
Account new_account(const std::string& address);

// The key of a token account, which is also its address: owner, "-", mint.
std::string token_account_key(std::string_view owner, std::string_view mint);

}  // namespace quiven
