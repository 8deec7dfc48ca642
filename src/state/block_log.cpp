/*
 * Recorded transfers are addressed by log position, which is forgotten_ plus the index in
 * transfers_. Dropping the front one and raising forgotten_ together therefore keeps the ends
 * stored in sealed blocks valid. Recording appends, sealing stores the current end, and reading
 * takes the range between two neighbouring ends. One mutex guards the queues and counters.
 */
#include "state/block_log.hpp"

#include <algorithm>

namespace quiven {

std::optional<BlockLog::Dropped> BlockLog::record(TransferRef ref) {
    const std::lock_guard lock(mutex_);
    transfers_.push_back(ref);
    if (history_limit_ == 0 || loaded_.size() + transfers_.size() <= history_limit_) return std::nullopt;
    // Loaded transfers have no log position, so dropping one leaves forgotten_ alone. With a limit
    // of 3, two loaded and one recorded, the next record makes four and hands back the older
    // loaded one.
    if (!loaded_.empty()) {
        const TransferRef oldest = loaded_.front();
        loaded_.pop_front();
        return Dropped{oldest, true};
    }
    const TransferRef oldest = transfers_.front();
    transfers_.pop_front();
    ++forgotten_;
    return Dropped{oldest, false};
}

std::optional<BlockLog::Dropped> BlockLog::load(TransferRef ref) {
    if (history_limit_ == 0) return std::nullopt;
    const std::lock_guard lock(mutex_);
    loaded_.push_back(ref);
    if (loaded_.size() + transfers_.size() <= history_limit_) return std::nullopt;
    const TransferRef oldest = loaded_.front();
    loaded_.pop_front();
    return Dropped{oldest, true};
}

void BlockLog::drop_loaded() {
    const std::lock_guard lock(mutex_);
    loaded_.clear();
}

void BlockLog::seal(std::uint64_t first_slot, std::uint64_t count, std::int64_t block_time) {
    if (count == 0) return;
    const std::lock_guard lock(mutex_);
    const std::uint64_t end = forgotten_ + transfers_.size();
    if (blocks_.empty()) first_slot_ = first_slot;
    // All share one end, so each block after the first spans an empty range.
    for (std::uint64_t i = 0; i < count; ++i) blocks_.push_back(Sealed{block_time, end});
}

bool BlockLog::read(std::uint64_t slot, View& out) const {
    const std::lock_guard lock(mutex_);
    if (slot < first_slot_ || slot - first_slot_ >= blocks_.size()) return false;
    const std::size_t i = slot - first_slot_;
    const std::uint64_t begin = i == 0 ? 0 : blocks_[i - 1].end;
    const std::uint64_t end = blocks_[i].end;
    out.block_time = blocks_[i].block_time;
    out.tx_count = end - begin;
    out.kept.clear();
    // Forgotten positions are counted but skipped: for begin 2, end 6 and forgotten_ 4, tx_count
    // is 4 and kept gets indexes 0 and 1.
    for (std::uint64_t p = std::max(begin, forgotten_); p < end; ++p) out.kept.push_back(transfers_[p - forgotten_]);
    return true;
}

void BlockLog::truncate(std::uint64_t blocks, std::uint64_t transfers) {
    const std::lock_guard lock(mutex_);
    if (blocks < blocks_.size()) blocks_.resize(blocks);
    const std::uint64_t end = forgotten_ + transfers_.size();
    // The test keeps the unsigned subtraction from wrapping: going back to 3 with forgotten_ at 5
    // empties the queue.
    if (transfers < end) transfers_.resize(transfers > forgotten_ ? transfers - forgotten_ : 0);
    // Back before transfers that were forgotten since: they stay forgotten (the store cannot
    // bring them back), and the log goes on from the position it went back to.
    forgotten_ = std::min(forgotten_, transfers);
}

std::uint64_t BlockLog::block_count() const {
    const std::lock_guard lock(mutex_);
    return blocks_.size();
}

std::uint64_t BlockLog::first_slot() const {
    const std::lock_guard lock(mutex_);
    return first_slot_;
}

std::uint64_t BlockLog::transfer_count() const {
    const std::lock_guard lock(mutex_);
    return forgotten_ + transfers_.size();
}

}  // namespace quiven
