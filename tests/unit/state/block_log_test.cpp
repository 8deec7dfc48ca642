/*
 * Checks how recorded transfers are split into sealed blocks, what reading a slot returns, and
 * what a history limit and truncate do to both. Tests record transfers, seal a run of slots and
 * read them back through kept. The arguments of seal are the first slot, the number of blocks and
 * their time.
 */
#include <gtest/gtest.h>

#include <vector>

#include "state/block_log.hpp"

using namespace quiven;

namespace {

// The count is returned apart from the list because a history limit can empty the list while the
// count stays.
std::vector<TransferRef> kept(const BlockLog& log, std::uint64_t slot, std::uint64_t* tx_count = nullptr) {
    BlockLog::View view;
    EXPECT_TRUE(log.read(slot, view)) << "slot " << slot;
    if (tx_count) *tx_count = view.tx_count;
    return view.kept;
}

}  // namespace

TEST(BlockLog, EachSealTakesTheTransfersSinceTheLastAndFollowingBlocksAreEmpty) {
    BlockLog log;
    log.record(1);
    log.record(2);
    log.seal(0, 1, 100);
    log.record(3);
    log.seal(1, 3, 200);  // slot 1 holds 3; slots 2 and 3 are empty

    EXPECT_EQ(log.block_count(), 4u);
    EXPECT_EQ(kept(log, 0), (std::vector<TransferRef>{1, 2}));
    EXPECT_EQ(kept(log, 1), (std::vector<TransferRef>{3}));
    EXPECT_TRUE(kept(log, 2).empty());
    EXPECT_TRUE(kept(log, 3).empty());
    BlockLog::View view;
    ASSERT_TRUE(log.read(3, view));
    // Blocks sealed in one call share its time, the empty ones too.
    EXPECT_EQ(view.block_time, 200);
    EXPECT_FALSE(log.read(4, view));
}

TEST(BlockLog, ALedgerLoadedAtSomeSlotSealsFromThere) {
    BlockLog log;
    log.record(9);
    log.seal(70, 2, 5);
    BlockLog::View view;
    // Slots before the first sealed one cannot be read.
    EXPECT_FALSE(log.read(69, view));
    EXPECT_EQ(kept(log, 70), (std::vector<TransferRef>{9}));
    EXPECT_TRUE(kept(log, 71).empty());
}

TEST(BlockLog, AHistoryLimitHandsBackTheOldestAndBlocksKeepTheirCount) {
    BlockLog log(2);
    EXPECT_FALSE(log.record(1));
    EXPECT_FALSE(log.record(2));
    log.seal(0, 1, 0);
    // With a limit of 2, the third transfer pushes out the first, even though slot 0 is already
    // sealed.
    EXPECT_EQ(log.record(3), std::optional(BlockLog::Dropped{1, false}));
    EXPECT_EQ(log.record(4), std::optional(BlockLog::Dropped{2, false}));
    log.seal(1, 1, 0);

    std::uint64_t count = 0;
    EXPECT_TRUE(kept(log, 0, &count).empty());
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(kept(log, 1, &count), (std::vector<TransferRef>{3, 4}));
    EXPECT_EQ(count, 2u);
    // Forgotten transfers still count, so this is a position, not a size.
    EXPECT_EQ(log.transfer_count(), 4u);
}

TEST(BlockLog, TruncateUndoesSealsAndRecords) {
    BlockLog log;
    log.record(1);
    log.seal(0, 1, 0);
    // Both positions are needed: truncate drops sealed blocks and transfers, including the
    // unsealed 3.
    const auto blocks = log.block_count();
    const auto transfers = log.transfer_count();
    log.record(2);
    log.seal(1, 5, 0);
    log.record(3);

    log.truncate(blocks, transfers);
    EXPECT_EQ(log.block_count(), 1u);
    EXPECT_EQ(log.transfer_count(), 1u);
    log.record(4);
    log.seal(1, 1, 0);
    EXPECT_EQ(kept(log, 1), (std::vector<TransferRef>{4}));
}

// A revert past transfers the history limit has forgotten since: the log goes on from the
// position it went back to, and the next block counts only its own transfers.
TEST(BlockLog, TruncateBackBeforeForgottenTransfersCountsFromThere) {
    BlockLog log(2);
    log.record(1);
    log.seal(0, 1, 0);
    const auto blocks = log.block_count();
    const auto transfers = log.transfer_count();
    for (TransferRef ref = 2; ref < 6; ++ref) log.record(ref);  // 1 to 3 are forgotten
    log.seal(1, 1, 0);

    log.truncate(blocks, transfers);
    EXPECT_EQ(log.transfer_count(), 1u);
    log.record(7);
    EXPECT_FALSE(log.record(8));  // 7 and 8 are the newest two: none falls out yet
    log.seal(1, 1, 0);
    std::uint64_t count = 0;
    EXPECT_EQ(kept(log, 1, &count), (std::vector<TransferRef>{7, 8}));
    EXPECT_EQ(count, 2u);
    // Truncating does not bring back transfer 1; slot 0 keeps only its count.
    EXPECT_TRUE(kept(log, 0, &count).empty());
    EXPECT_EQ(count, 1u);
}
