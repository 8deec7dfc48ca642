/*
 * Lets a test suite arrange balances directly and take the ledger back to an earlier state. Going
 * back works in two ways: a revert replays the undo journal backwards and cuts append-only storage
 * to the lengths a snapshot noted, while a reset reloads the whole ledger from encoded bytes kept
 * since dev mode was turned on. The balance setters feed the journal while it records, which lasts
 * as long as a snapshot is held. enable_dev has to run before the snapshot calls and reset, which
 * use dev_ without checking it.
 */
#include "state/ledger_dev.hpp"

#include <algorithm>

#include "state/ledger_maps.hpp"
#include "state/ledger_snapshot.hpp"

// The controls a test suite drives. Each of them closes the write gate: every write in
// progress finishes first and none starts until it is done, so a transfer lands wholly
// before or wholly after a snapshot, a revert or a reset. Readers go on meanwhile and may
// see a revert half done, as they may see any write half done.

namespace quiven {

namespace {

template <class Snapshots>
auto find_snapshot(Snapshots& snapshots, std::uint64_t id) {
    // Ids come from a counter that only goes up, so at most one snapshot matches; end() means the
    // id is unknown or its snapshot is gone.
    return std::find_if(snapshots.begin(), snapshots.end(), [&](const auto& s) { return s.id == id; });
}

}  // namespace

void LedgerState::enable_dev() {
    auto dev = std::make_unique<Dev>();
    // encode closes the write gate itself while it walks the maps, so this function takes no gate
    // of its own.
    dev->start = LedgerSnapshot::encode(*this);
    dev->start_clock = clock.setting();
    dev_ = std::move(dev);
}

std::uint64_t LedgerState::take_snapshot() {
    const WriteGate::Closed closed(write_gate);
    Dev::Snapshot snapshot;
    snapshot.id = dev_->next_id++;
    // The journal's length serves as a bookmark: entries from this index on are the changes made
    // after the snapshot.
    snapshot.journal_size = journal_.size();
    snapshot.transactions = maps_->transactions.mark();
    snapshot.transaction_count = transaction_count.load();
    snapshot.slot = slot.load();
    snapshot.block_height = block_height.load();
    if (maps_->block_log) {
        snapshot.sealed_blocks = maps_->block_log->block_count();
        snapshot.logged_transfers = maps_->block_log->transfer_count();
    }
    snapshot.clock = clock.setting();
    snapshot.books = books.totals();
    dev_->snapshots.push_back(std::move(snapshot));
    // Recording starts under the closed gate, so no write can slip in between the bookmark and the
    // first entry. With an older snapshot held it is already on.
    journal_.set_recording(true);
    return dev_->snapshots.back().id;
}

bool LedgerState::revert_to_snapshot(std::uint64_t id) {
    const WriteGate::Closed closed(write_gate);
    auto it = find_snapshot(dev_->snapshots, id);
    if (it == dev_->snapshots.end()) return false;
    // Newest first, so the oldest value noted after the snapshot is the one that stays. With the
    // bookmark at 3 and 7 entries now, indexes 6, 5, 4 and 3 are undone in that order.
    for (std::size_t i = journal_.size(); i > it->journal_size; --i) undo(journal_.at(i - 1));
    journal_.truncate(it->journal_size);
    maps_->transactions.truncate(it->transactions);
    transaction_count.store(it->transaction_count);
    slot.store(it->slot);
    block_height.store(it->block_height);
    if (maps_->block_log) maps_->block_log->truncate(it->sealed_blocks, it->logged_transfers);
    clock.restore(it->clock);
    books.restore(it->books);
    // The snapshot itself stays and can be reverted to again. Later ones go, because their
    // bookmarks describe history that was just cut away.
    dev_->snapshots.erase(it + 1, dev_->snapshots.end());
    return true;
}

bool LedgerState::release_snapshot(std::uint64_t id) {
    const WriteGate::Closed closed(write_gate);
    auto it = find_snapshot(dev_->snapshots, id);
    if (it == dev_->snapshots.end()) return false;
    // Releasing a snapshot drops the later ones too: with 1, 2 and 3 held, releasing 2 leaves only
    // 1. The ledger's present state does not change.
    dev_->snapshots.erase(it, dev_->snapshots.end());
    // While an older snapshot remains, the journal must keep its entries and go on recording, or a
    // revert to that snapshot would miss changes.
    if (dev_->snapshots.empty()) {
        journal_.set_recording(false);
        journal_.release();
    }
    return true;
}

// Puts back one noted change by writing to the maps directly, so undoing adds no journal entries.
// A created kind erases the record and ignores the entry's value; the others restore the old
// number.
void LedgerState::undo(const UndoEntry& entry) {
    const std::string& key = *entry.key;
    switch (entry.kind) {
        case UndoKind::account_lamports:
            maps_->accounts.modify(key, [&](Account& a) { a.lamports = entry.value; });
            break;
        case UndoKind::account_created: maps_->accounts.erase(key); break;
        case UndoKind::mint_supply:
            maps_->token_mints.modify(key, [&](TokenMint& m) { m.supply = entry.value; });
            break;
        case UndoKind::mint_created: maps_->token_mints.erase(key); break;
        case UndoKind::token_account_amount:
            maps_->token_accounts.modify(key, [&](TokenAccount& a) { a.amount = entry.value; });
            break;
        case UndoKind::token_account_created: maps_->token_accounts.erase(key); break;
    }
}

void LedgerState::set_balance(std::string_view address, std::uint64_t lamports) {
    const WriteGate::Pass pass(write_gate);
    const std::string key(address);
    bool created = false;
    maps_->accounts.upsert(
        key,
        [&] {
            created = true;
            return new_account(key);
        },
        [&](Account& a) {
            // Noted before the overwrite below, while the old amount is still there. For a new
            // account the creation is what gets noted, so a revert removes it instead of leaving
            // it with a balance.
            if (journal_.recording()) {
                note(created ? UndoKind::account_created : UndoKind::account_lamports, key, a.lamports);
            }
            // The books take the difference on the side it falls, which keeps the unsigned
            // subtraction from wrapping and the totals in balance when a state file is loaded.
            // Going from 100 to 30 adds 70 to arranged_out.
            if (lamports >= a.lamports) {
                books.arranged_in.fetch_add(lamports - a.lamports);
            } else {
                books.arranged_out.fetch_add(a.lamports - lamports);
            }
            a.lamports = lamports;
        });
}

Result<std::string, TokenError> LedgerState::set_token_balance(std::string_view owner, std::string_view mint,
                                                               std::uint64_t amount) {
    const WriteGate::Pass pass(write_gate);
    // The mint is never removed but by a revert or a reset, which wait for this pass.
    if (!maps_->token_mints.contains(mint)) return tl::unexpected(TokenError::mint_not_found);
    std::string key = token_account_key(owner, mint);
    bool created = false;
    maps_->token_accounts.upsert(
        key,
        [&] {
            created = true;
            return TokenAccount{key, std::string(mint), std::string(owner), 0};
        },
        [&](TokenAccount& account) {
            if (journal_.recording()) {
                note(created ? UndoKind::token_account_created : UndoKind::token_account_amount, key, account.amount);
            }
            // The amount replaces the old one and is not added to it. The books count lamports, so
            // they are not touched here.
            account.amount = amount;
        });
    return key;
}

void LedgerState::reset() {
    // Decoding builds a separate ledger before the gate closes, so writers wait only for the
    // copying. It must outlive the copying, which reads from it by reference.
    auto decoded = LedgerSnapshot::decode(dev_->start);
    // The bytes were written by this process from a ledger it held: they always decode.
    if (!decoded) std::abort();
    const LedgerState& start = **decoded;
    const Maps& from = *start.maps_;

    const WriteGate::Closed closed(write_gate);
    // next_id is left as it is, so an id handed out before the reset never comes to name a later
    // snapshot.
    dev_->snapshots.clear();
    journal_.set_recording(false);
    journal_.release();

    maps_->accounts.clear();
    from.accounts.for_each([&](const std::string& k, const Account& v) { maps_->accounts.insert(k, v); });
    maps_->pending_transactions.clear();
    from.pending_transactions.for_each(
        [&](const std::string& k, const TransactionRecord& v) { maps_->pending_transactions.insert(k, v); });
    maps_->blocks.clear();
    from.blocks.for_each([&](std::uint64_t k, const Block& v) { maps_->blocks.insert(k, v); });
    maps_->token_mints.clear();
    from.token_mints.for_each([&](const std::string& k, const TokenMint& v) { maps_->token_mints.insert(k, v); });
    maps_->token_accounts.clear();
    from.token_accounts.for_each(
        [&](const std::string& k, const TokenAccount& v) { maps_->token_accounts.insert(k, v); });
    maps_->transactions.clear();
    // Under a history limit the start's transfers count toward it again, as they did when
    // the ledger was loaded: the log lists them anew, oldest first, as the start holds them.
    if (maps_->block_log) {
        maps_->block_log->truncate(0, 0);
        maps_->block_log->drop_loaded();
    }
    // Compact transfers and whole records arrive through separate visitors; a failed transfer,
    // whose reason is a text, is among those loaded as whole records.
    from.transactions.for_each(
        [&](const TransactionStore::CompactView& r) {
            // Addresses are interned in this ledger's own pool, since stored transfers point at
            // pooled texts and the decoded ledger's pool goes away when this function returns.
            const TransferRef ref = maps_->transactions.insert_compact({}, r.signature, maps_->addresses.intern(r.from),
                                                                       maps_->addresses.intern(r.to), r.status,
                                                                       r.amount, r.fee, r.block_time, r.slot);
            if (maps_->block_log) {
                // Loading one transfer can push an older one out of the log, which then has to
                // leave the store as well.
                if (const auto dropped = maps_->block_log->load(ref)) forget(dropped->ref, dropped->loaded);
            }
        },
        [&](const std::string& k, const TransactionRecord& r) { maps_->transactions.insert(k, r); });

    // Filling the maps does not set the counters or the books, so they are copied over separately,
    // still under the closed gate.
    transaction_count.store(start.transaction_count.load());
    slot.store(start.slot.load());
    block_height.store(start.block_height.load());
    books.restore(start.books.totals());
    clock.restore(dev_->start_clock);
}

}  // namespace quiven
