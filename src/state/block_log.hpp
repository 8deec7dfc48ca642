#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "state/transaction_store.hpp"

namespace quiven {

// The sealed blocks and the transfers recorded since the log was turned on, in the order
// they were recorded.
//
// A block is not a record of its own: the blockhashes follow from the slot, so a sealed
// block keeps only its time and where its transfers end in the log (16 bytes); its
// transfers are the log's entries from the previous block's end to its own. An entry is a
// TransferRef into the transaction store, never a copy of a signature.
//
// With a history limit the log keeps only the newest transfers: record() hands back the
// oldest one for the store to forget. A block whose transfers were forgotten still
// counts them, and lists only the ones kept. The transfers a state file brought count
// toward the limit too: load() queues them ahead of every recorded one, in no sealed
// block, so they are the first to go.
class BlockLog {
public:
    // What a reader gets of one sealed block.
    struct View {
        std::int64_t block_time = 0;
        std::uint64_t tx_count = 0;
        std::vector<TransferRef> kept;  // in recorded order
    };

    // 0: no limit.
    explicit BlockLog(std::uint64_t history_limit = 0) : history_limit_(history_limit) {}

    // A transfer that fell out of the history, for the caller to forget in the store;
    // `loaded` when a state file brought it (a block of that file may list it).
    struct Dropped {
        TransferRef ref;
        bool loaded;
        friend bool operator==(const Dropped&, const Dropped&) = default;
    };

    // Adds a transfer of the slot being filled. Returns the transfer that fell out of the
    // history by it.
    std::optional<Dropped> record(TransferRef ref);

    // Adds a transfer loaded from a state file, in the file's order, before any is
    // recorded: it belongs to no sealed block, and the loaded ones are forgotten before
    // any recorded one. Returns the transfer that fell out of the history by it.
    std::optional<Dropped> load(TransferRef ref);
    // Drops the list of loaded transfers, for a reset that loads them again.
    void drop_loaded();

    // Seals `count` blocks from `first_slot` on, all at `block_time`: the first holds every
    // transfer recorded since the last seal (or since the log began), the others none. The
    // slots must follow the last sealed one; the first call may start anywhere (a ledger
    // loaded at some slot).
    void seal(std::uint64_t first_slot, std::uint64_t count, std::int64_t block_time);

    // The sealed block of `slot`, or false.
    bool read(std::uint64_t slot, View& out) const;

    // A revert's undoing: the log as it was with `blocks` sealed blocks and `transfers`
    // transfers recorded in all (forgotten ones included).
    void truncate(std::uint64_t blocks, std::uint64_t transfers);

    std::uint64_t block_count() const;
    std::uint64_t first_slot() const;      // of the first sealed block
    std::uint64_t transfer_count() const;  // recorded in all, forgotten ones included

private:
    struct Sealed {
        std::int64_t block_time;
        std::uint64_t end;  // log position after the block's last transfer
    };

    const std::uint64_t history_limit_;
    mutable std::mutex mutex_;
    // Loaded from a state file, oldest first; kept only under a history limit.
    std::deque<TransferRef> loaded_;
    std::deque<TransferRef> transfers_;
    std::uint64_t forgotten_ = 0;   // log position of transfers_.front()
    std::uint64_t first_slot_ = 0;  // the first sealed block's slot; it starts at log position 0
    std::deque<Sealed> blocks_;
};

}  // namespace quiven
