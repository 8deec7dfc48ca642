#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace quiven {

// What one change of the ledger overwrote, so that a revert can put it back. The ledger
// records one entry for each change it makes while a snapshot is held (never otherwise),
// and a revert undoes them newest first, so each entry only needs what was there just
// before its own change.
//
// Adding a kind of change that a revert must undo takes three small steps:
//   1. an enumerator here, with what `key` and `value` hold for it;
//   2. in the named operation that makes the change, while the write gate is passed and
//      the entry's guard is held, `if (journal_.recording()) journal_.record({...})`;
//   3. a case in LedgerState::undo (ledger_dev.cpp) that puts `value` back.
// A counter or a record keyed by a number (a slot, a block, the clock) needs no key: the
// number, or the value before, goes into `value`. A revert runs with the write gate
// closed, so `undo` may take any guard it likes.
enum class UndoKind : std::uint8_t {
    account_lamports,       // key: the address; value: its lamports before
    account_created,        // key: the address; the account did not exist
    mint_supply,            // key: the mint; value: its supply before
    mint_created,           // key: the mint; it did not exist
    token_account_amount,   // key: the token account; value: its amount before
    token_account_created,  // key: the token account; it did not exist
};

struct UndoEntry {
    UndoKind kind;
    // A text of the ledger's address pool: it outlives every entry and costs no allocation.
    const std::string* key = nullptr;
    std::uint64_t value = 0;
};

// The entries recorded since the oldest snapshot still held.
//
// `recording` changes only while the write gate is closed and is read by writers that
// have passed it, so a plain relaxed load sees the right value: with no snapshot held a
// write pays one predictable branch and nothing else. `record` may be called with a
// map's guard held (so that two changes of one entry are recorded in the order they
// were made); its own lock is the innermost of all and nothing is taken under it.
class UndoJournal {
public:
    bool recording() const { return recording_.load(std::memory_order_relaxed); }

    void record(const UndoEntry& entry) {
        const std::lock_guard lock(mutex_);
        entries_.push_back(entry);
    }

    // The rest is called only with the write gate closed.
    void set_recording(bool on) { recording_.store(on, std::memory_order_relaxed); }
    std::size_t size() const { return entries_.size(); }
    const UndoEntry& at(std::size_t i) const { return entries_[i]; }
    void truncate(std::size_t size) { entries_.resize(size); }
    // Gives the memory back: no snapshot needs any entry any more.
    void release() { std::vector<UndoEntry>().swap(entries_); }

private:
    std::atomic<bool> recording_{false};
    std::mutex mutex_;
    std::vector<UndoEntry> entries_;
};

}  // namespace quiven
