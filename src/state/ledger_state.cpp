#include "state/ledger_state.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

#include <sodium.h>

#include "state/constants.hpp"
#include "state/identifiers.hpp"
#include "state/ledger_dev.hpp"
#include "state/ledger_maps.hpp"
#include "state/saturating.hpp"

// Locking rules of the ledger, kept in this one file.
//
// Each map is a ShardedMap, and the transfers' TransactionStore and AddressPool are
// sharded the same way: a reader/writer lock per shard, held only for the length of one
// look-up, change or visit. No operation here ever holds two guards of one map at
// once: both keys may fall into one shard (always so when they are equal, as in a
// transfer to oneself), and the second guard would then wait for ever on the first. So
// every operation releases each guard before it takes the next one, and the visitors
// that readers run under a guard must not call back into the ledger. Guards of two
// different maps are never nested either, so there is no lock order to keep.
//
// Operations made of several steps are not atomic as a whole: between two guards another
// request may change the entries involved. What each operation guarantees despite that is
// written beside it. Counters are atomic and need no guard.
//
// Every operation that changes the ledger holds the write gate shared for its whole
// duration, taken before any guard of a map and only once; a snapshot closes it while it
// copies, so a saved ledger never holds half of an operation. Readers never take it.
//
// While a snapshot is held, each change is recorded in the undo journal under the guard
// of the entry it changes, so two changes of one entry are recorded in the order they
// were made. The address pool's lock and the journal's are the innermost of all: nothing
// is taken while either is held.

namespace quiven {

std::string_view describe(TokenError error) {
    switch (error) {
        case TokenError::mint_not_found: return "Mint not found";
        case TokenError::token_account_not_found: return "Token account not found";
        case TokenError::insufficient_token_balance: return "Insufficient token balance";
    }
    return "Token error";
}

std::string describe(const InsufficientBalance& error) {
    return "Insufficient balance: have " + std::to_string(error.have) + " lamports, need " +
           std::to_string(error.need) + " lamports";
}

std::string token_account_key(std::string_view owner, std::string_view mint) {
    std::string key;
    key.reserve(owner.size() + 1 + mint.size());
    key.append(owner).append("-").append(mint);
    return key;
}

std::string TransferReceipt::signature_text() const { return base58_encode(signature); }

Account new_account(const std::string& address) {
    Account account;
    account.address = address;
    account.owner = "system";
    return account;
}

LedgerState::LedgerState()
    : transaction_channel(transaction_channel_capacity),
      block_channel(block_channel_capacity),
      start_time(std::chrono::steady_clock::now()),
      maps_(std::make_unique<Maps>()) {}

LedgerState::~LedgerState() = default;

void LedgerState::note(UndoKind kind, std::string_view key, std::uint64_t value) {
    journal_.record(UndoEntry{kind, maps_->addresses.intern(key), value});
}

std::shared_ptr<LedgerState> LedgerState::new_state() {
    static std::once_flag sodium_once;
    std::call_once(sodium_once, [] {
        if (sodium_init() < 0) std::abort();
    });
    auto state = std::make_shared<LedgerState>();
    Account genesis = new_account(genesis_address);
    genesis.lamports = total_supply_lamports;
    // The key is not taken from `genesis`: the order in which the two arguments are
    // built is unspecified, and the account may already be moved from.
    state->maps_->accounts.insert(genesis_address, std::move(genesis));
    return state;
}

std::uint64_t LedgerState::get_balance(std::string_view address) const {
    std::uint64_t lamports = 0;
    maps_->accounts.read(address, [&](const Account& a) { lamports = a.lamports; });
    return lamports;
}

bool LedgerState::read_account(std::string_view address, FunctionRef<void(const Account&)> visit) const {
    return maps_->accounts.read(address, visit);
}

bool LedgerState::read_transaction(std::string_view signature,
                                   FunctionRef<void(const TransactionRecord&)> visit) const {
    return maps_->transactions.read(signature, visit);
}

bool LedgerState::read_block(std::uint64_t slot, FunctionRef<void(const Block&)> visit) const {
    if (maps_->block_log) {
        BlockLog::View view;
        if (maps_->block_log->read(slot, view)) {
            // Built from the log outside its lock; a transfer forgotten in between is left out.
            Block block;
            block.slot = slot;
            block.blockhash = slot_blockhash(slot);
            block.parent_slot = slot == 0 ? 0 : slot - 1;
            block.previous_blockhash = slot_blockhash(block.parent_slot);
            block.block_time = view.block_time;
            block.tx_count = view.tx_count;
            block.transactions.reserve(view.kept.size());
            RawSignature signature;
            for (const TransferRef ref : view.kept) {
                if (maps_->transactions.signature_at(ref, signature)) {
                    block.transactions.push_back(base58_encode(signature));
                }
            }
            visit(block);
            return true;
        }
    }
    return maps_->blocks.read(slot, visit);
}

bool LedgerState::read_mint(std::string_view mint, FunctionRef<void(const TokenMint&)> visit) const {
    return maps_->token_mints.read(mint, visit);
}

bool LedgerState::read_token_account(std::string_view address, FunctionRef<void(const TokenAccount&)> visit) const {
    return maps_->token_accounts.read(address, visit);
}

std::vector<TokenAccount> LedgerState::token_accounts_of(std::string_view owner) const {
    // Copies, so that the caller can look into the mints with no guard of this map held.
    std::vector<TokenAccount> found;
    maps_->token_accounts.for_each([&](const std::string&, const TokenAccount& account) {
        if (account.owner == owner) found.push_back(account);
    });
    return found;
}

std::size_t LedgerState::account_count() const { return maps_->accounts.size(); }
std::size_t LedgerState::transaction_record_count() const { return maps_->transactions.size(); }
std::size_t LedgerState::pending_transaction_count() const { return maps_->pending_transactions.size(); }
std::size_t LedgerState::block_count() const {
    return maps_->blocks.size() + (maps_->block_log ? maps_->block_log->block_count() : 0);
}
std::size_t LedgerState::mint_count() const { return maps_->token_mints.size(); }
std::size_t LedgerState::token_account_count() const { return maps_->token_accounts.size(); }

// The balance check and the debit run under one write guard of the sender, so concurrent
// transfers can never spend the same lamports twice. That guard is released before the
// recipient's is taken: a transfer to oneself debits and then credits the same entry.
Result<TransferReceipt, InsufficientBalance> LedgerState::process_transaction(const TransferRequest& request) {
    const WriteGate::Pass pass(write_gate);
    const std::uint64_t fee = request.fee.value_or(base_fee_lamports);
    const std::uint64_t need = saturating_add(request.amount, fee);

    // Check and debit under one write guard of the sender; an unknown sender has 0.
    std::uint64_t have = 0;
    bool debited = false;
    bool found = maps_->accounts.modify(request.from, [&](Account& a) {
        have = a.lamports;
        if (have >= need) {
            if (journal_.recording()) note(UndoKind::account_lamports, request.from, have);
            a.lamports = have - need;
            debited = true;
        }
    });
    if (!found && need == 0) debited = true;  // nothing to take from nobody
    if (!debited) {
        return tl::unexpected(InsufficientBalance{have, need});
    }

    TransferReceipt receipt;
    maps_->transactions.fresh_signature(receipt.signature);
    receipt.slot = slot.load(std::memory_order_relaxed);
    receipt.block_time = clock.now();
    receipt.amount = request.amount;
    receipt.fee = fee;

    bool created = false;
    std::uint64_t credited = 0;
    maps_->accounts.upsert(
        request.to,
        [&] {
            created = true;
            return new_account(request.to);
        },
        [&](Account& a) {
            if (journal_.recording()) {
                note(created ? UndoKind::account_created : UndoKind::account_lamports, request.to, a.lamports);
            }
            const std::uint64_t before = a.lamports;
            a.lamports = saturating_add(before, request.amount);
            credited = a.lamports - before;
        });
    // What was taken beyond the amount is the fee (less, when amount + fee passed the cap).
    books.fees.fetch_add(need - request.amount);
    if (credited != request.amount) books.debits.fetch_add(request.amount - credited);

    const TransferRef ref = maps_->transactions.add_confirmed(receipt.signature, maps_->addresses.intern(request.from),
                                                              maps_->addresses.intern(request.to), receipt.amount,
                                                              receipt.fee, receipt.block_time, receipt.slot);
    // The slot read above is still the current one: advance_slots closes the write gate,
    // so it cannot seal between that read and this record.
    if (maps_->block_log) {
        if (const auto dropped = maps_->block_log->record(ref)) forget(dropped->ref, dropped->loaded);
    }
    transaction_count.fetch_add(1, std::memory_order_relaxed);
    // The full record, with its signature's text, is made only for someone listening.
    if (transaction_channel.has_receivers()) {
        transaction_channel.send(TransactionRecord{receipt.signature_text(), request.from, request.to,
                                                   StatusConfirmed{}, receipt.amount, receipt.fee, receipt.block_time,
                                                   receipt.slot});
    }
    return receipt;
}

std::string LedgerState::airdrop(const std::string& address, std::uint64_t lamports) {
    const WriteGate::Pass pass(write_gate);
    std::string signature = generate_signature();
    bool created = false;
    maps_->accounts.upsert(
        address,
        [&] {
            created = true;
            return new_account(address);
        },
        [&](Account& a) {
            if (journal_.recording()) {
                note(created ? UndoKind::account_created : UndoKind::account_lamports, address, a.lamports);
            }
            const std::uint64_t before = a.lamports;
            a.lamports = saturating_add(before, lamports);
            books.airdrops.fetch_add(a.lamports - before);
        });
    transaction_count.fetch_add(1, std::memory_order_relaxed);
    return signature;
}

TokenMint LedgerState::create_token(const CreateTokenRequest& request) {
    TokenMint mint;
    mint.mint = generate_address();
    mint.mint_authority = request.authority;
    mint.name = request.name;
    mint.symbol = request.symbol;
    mint.uri = request.uri;
    mint.freeze_authority = request.freeze_authority;
    mint.supply = request.supply;
    mint.decimals = request.decimals;
    mint.is_initialized = true;

    // The mint's guard is gone before the authority's account is taken.
    const WriteGate::Pass pass(write_gate);
    // A fresh address: no mint is replaced.
    if (journal_.recording()) note(UndoKind::mint_created, mint.mint, 0);
    maps_->token_mints.insert(mint.mint, mint);
    maps_->accounts.modify(request.authority, [&](Account& a) {
        if (journal_.recording()) note(UndoKind::account_lamports, request.authority, a.lamports);
        const std::uint64_t before = a.lamports;
        a.lamports = saturating_sub(before, token_creation_fee_lamports);
        books.charges.fetch_add(before - a.lamports);
    });
    return mint;
}

// The read-modify-write of the supply runs under the mint's one write guard, so two
// concurrent mints both count.
Result<std::uint64_t, TokenError> LedgerState::mint_tokens(std::string_view mint, std::uint64_t amount) {
    const WriteGate::Pass pass(write_gate);
    std::uint64_t new_supply = 0;
    bool found = maps_->token_mints.modify(mint, [&](TokenMint& m) {
        if (journal_.recording()) note(UndoKind::mint_supply, mint, m.supply);
        m.supply = saturating_add(m.supply, amount);
        new_supply = m.supply;
    });
    if (!found) return tl::unexpected(TokenError::mint_not_found);
    return new_supply;
}

// The source's balance check and its debit run under one write guard, so two concurrent
// transfers from one account cannot both pass the check on the same amount and create
// tokens. The source guard is released before the destination entry is taken: when both
// owners are the same the keys are equal, and a second guard on that shard would never be
// granted. In between, another request can see the source debited and the destination
// not yet credited.
Result<void, TokenError> LedgerState::transfer_token(std::string_view from_owner, std::string_view to_owner,
                                                     std::string_view mint, std::uint64_t amount) {
    const WriteGate::Pass pass(write_gate);
    bool sufficient = false;
    bool found = maps_->token_accounts.modify(token_account_key(from_owner, mint), [&](TokenAccount& source) {
        if (source.amount < amount) return;
        if (journal_.recording()) note(UndoKind::token_account_amount, source.address, source.amount);
        source.amount -= amount;
        sufficient = true;
    });
    if (!found) return tl::unexpected(TokenError::token_account_not_found);
    if (!sufficient) return tl::unexpected(TokenError::insufficient_token_balance);

    const std::string destination = token_account_key(to_owner, mint);
    bool created = false;
    maps_->token_accounts.upsert(
        destination,
        [&] {
            created = true;
            return TokenAccount{destination, std::string(mint), std::string(to_owner), 0};
        },
        [&](TokenAccount& account) {
            if (journal_.recording()) {
                note(created ? UndoKind::token_account_created : UndoKind::token_account_amount, destination,
                     account.amount);
            }
            account.amount = saturating_add(account.amount, amount);
        });
    return {};
}

// One write guard around the read-modify-write, so that a concurrent transfer, airdrop
// or swap on the same account cannot lose an update.
bool LedgerState::debit_swap(std::string_view wallet, std::uint64_t amount) {
    const WriteGate::Pass pass(write_gate);
    return maps_->accounts.modify(wallet, [&](Account& account) {
        if (journal_.recording()) note(UndoKind::account_lamports, wallet, account.lamports);
        const std::uint64_t before = account.lamports;
        account.lamports = saturating_sub(before, amount);
        books.debits.fetch_add(before - account.lamports);
    });
}

void LedgerState::forget(std::uint64_t ref, bool loaded) {
    RawSignature signature;
    if (loaded && maps_->transactions.signature_at(ref, signature)) {
        const std::string text = base58_encode(signature);
        std::uint64_t slot = 0;
        maps_->transactions.read(text, [&](const TransactionRecord& record) { slot = record.slot; });
        maps_->blocks.modify(slot, [&](Block& block) { std::erase(block.transactions, text); });
    }
    maps_->transactions.forget(ref);
}

void LedgerState::keep_blocks(std::uint64_t history_limit) {
    maps_->block_log = std::make_unique<BlockLog>(history_limit);
    if (history_limit != 0) maps_->transactions.spread_fresh_signatures();
    blocks_kept_ = true;
}

std::uint64_t LedgerState::advance_slots(std::uint64_t n) {
    std::uint64_t first = 0;
    std::uint64_t moved = 0;
    std::int64_t time = 0;
    {
        // With the gate closed no transfer is between reading the slot and recording
        // itself, so each lands in the block of the slot it read.
        const WriteGate::Closed closed(write_gate);
        first = slot.load(std::memory_order_relaxed);
        moved = std::min(n, std::numeric_limits<std::uint64_t>::max() - first);
        time = clock.now();
        maps_->block_log->seal(first, moved, time);
        slot.store(first + moved, std::memory_order_relaxed);
        block_height.store(saturating_add(block_height.load(std::memory_order_relaxed), moved),
                           std::memory_order_relaxed);
    }
    // Only the blocks a subscriber can still take: a channel keeps its newest
    // `capacity` messages, and the first block is the only one with transfers.
    if (moved != 0 && block_channel.has_receivers()) {
        const std::uint64_t skip = moved > block_channel_capacity ? moved - block_channel_capacity : 0;
        for (std::uint64_t i = skip; i < moved; ++i) {
            read_block(first + i, [&](const Block& block) {
                Block message;
                message.slot = block.slot;
                message.blockhash = block.blockhash;
                message.previous_blockhash = block.previous_blockhash;
                message.parent_slot = block.parent_slot;
                message.block_time = block.block_time;
                message.tx_count = block.tx_count;
                block_channel.send(std::move(message));
            });
        }
    }
    return first + moved;
}

std::uint64_t LedgerState::uptime_seconds() const {
    auto d = std::chrono::steady_clock::now() - start_time;
    if (d.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

double LedgerState::elapsed_seconds() const {
    auto d = std::chrono::steady_clock::now() - start_time;
    if (d.count() < 0) return 0.0;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

NetworkStats LedgerState::network_stats() const {
    NetworkStats s;
    s.slot = slot.load(std::memory_order_relaxed);
    const std::uint64_t counter = transaction_count.load(std::memory_order_relaxed);
    const double elapsed = elapsed_seconds();
    s.block_height = block_height.load(std::memory_order_relaxed);
    s.total_accounts = maps_->accounts.size();
    s.epoch = s.slot / slots_per_epoch;
    s.tps = elapsed > 0.0 ? static_cast<double>(counter) / elapsed : 0.0;
    s.total_transactions = counter;
    s.total_supply = total_supply_lamports;
    s.circulating_supply = circulating_supply_lamports;
    s.active_validators = active_validators;
    s.version = status_version;
    s.health = HealthStatus::Healthy;
    return s;
}

}  // namespace quiven
