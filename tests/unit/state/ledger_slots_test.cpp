#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ledger_seed.hpp"
#include "state/constants.hpp"
#include "state/identifiers.hpp"
#include "state/ledger_snapshot.hpp"
#include "state/ledger_state.hpp"

using namespace quiven;

namespace {

std::optional<Block> block_of(const LedgerState& state, std::uint64_t slot) {
    std::optional<Block> copy;
    state.read_block(slot, [&](const Block& b) { copy = b; });
    return copy;
}

std::string send(LedgerState& state, std::uint64_t amount = 1) {
    auto receipt = state.process_transaction(TransferRequest{genesis_address, "bob", amount, std::nullopt});
    EXPECT_TRUE(receipt);
    return receipt ? receipt->signature_text() : std::string();
}

// Runs `work` on a thread bound to processor `cpu`; false when it cannot be bound there.
bool on_processor(int cpu, const std::function<void()>& work) {
    bool bound = false;
    std::thread([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        bound = pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0 && sched_getcpu() == cpu;
        if (bound) work();
    }).join();
    return bound;
}

}  // namespace

TEST(LedgerSlots, ASealedBlockHoldsItsSlotsTransfersHashesParentAndTime) {
    auto state = LedgerState::new_state();
    state->keep_blocks();
    state->clock.set(1800000000);
    const std::string first = send(*state);
    const std::string second = send(*state);
    state->clock.set(1800000007);
    EXPECT_EQ(state->advance_slots(1), 1u);
    const std::string third = send(*state);
    EXPECT_EQ(state->advance_slots(3), 4u);
    EXPECT_EQ(state->slot.load(), 4u);
    EXPECT_EQ(state->block_height.load(), 4u);
    EXPECT_EQ(state->block_count(), 4u);

    const auto zero = block_of(*state, 0);
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->slot, 0u);
    EXPECT_EQ(zero->blockhash, slot_blockhash(0));
    // Slot 0 has no parent: its parent slot is 0 (s - 1 held at 0) and so is the hash.
    EXPECT_EQ(zero->parent_slot, 0u);
    EXPECT_EQ(zero->previous_blockhash, slot_blockhash(0));
    EXPECT_EQ(zero->block_time, 1800000007);
    EXPECT_EQ(zero->tx_count, 2u);
    EXPECT_EQ(zero->transactions, (std::vector<std::string>{first, second}));

    const auto one = block_of(*state, 1);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->parent_slot, 0u);
    EXPECT_EQ(one->previous_blockhash, slot_blockhash(0));
    EXPECT_EQ(one->blockhash, slot_blockhash(1));
    EXPECT_EQ(one->transactions, std::vector<std::string>{third});

    const auto three = block_of(*state, 3);
    ASSERT_TRUE(three);
    EXPECT_EQ(three->previous_blockhash, slot_blockhash(2));
    EXPECT_EQ(three->tx_count, 0u);
    EXPECT_TRUE(three->transactions.empty());
    EXPECT_FALSE(block_of(*state, 4));

    // A transfer records the slot it was made in, and takes its time from the ledger's clock.
    state->read_transaction(third, [&](const TransactionRecord& r) {
        EXPECT_EQ(r.slot, 1u);
        EXPECT_EQ(r.block_time, 1800000007);
    });
}

TEST(LedgerSlots, EveryBlockIsPublishedWithItsSlotHashAndCount) {
    auto state = LedgerState::new_state();
    state->keep_blocks();
    auto receiver = state->block_channel.subscribe();
    send(*state);
    state->advance_slots(2);
    std::vector<std::shared_ptr<const Block>> got;
    receiver.recv_many(got, 10);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]->slot, 0u);
    EXPECT_EQ(got[0]->tx_count, 1u);
    EXPECT_EQ(got[0]->blockhash, slot_blockhash(0));
    EXPECT_EQ(got[1]->slot, 1u);
    EXPECT_EQ(got[1]->tx_count, 0u);
}

// The fault this guards against: a transfer that read slot s but was recorded after the
// seal of s would carry slot s in its record and be listed in block s+1 (or nowhere).
TEST(LedgerSlots, UnderConcurrentTransfersEachIsListedInTheBlockOfTheSlotItRecords) {
    auto state = LedgerState::new_state();
    state->keep_blocks();
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t) {
        senders.emplace_back([&] {
            while (!stop.load()) send(*state);
        });
    }
    for (int i = 0; i < 200; ++i) state->advance_slots(1);
    stop = true;
    for (auto& t : senders) t.join();
    state->advance_slots(1);

    std::uint64_t listed = 0;
    for (std::uint64_t slot = 0; slot < state->slot.load(); ++slot) {
        const auto block = block_of(*state, slot);
        ASSERT_TRUE(block);
        ASSERT_EQ(block->tx_count, block->transactions.size());
        for (const auto& signature : block->transactions) {
            std::uint64_t recorded = ~0ull;
            state->read_transaction(signature, [&](const TransactionRecord& r) { recorded = r.slot; });
            ASSERT_EQ(recorded, slot);
        }
        listed += block->tx_count;
    }
    EXPECT_EQ(listed, state->transaction_record_count());
}

TEST(LedgerSlots, AHistoryLimitForgetsTheOldestTransfersAndBlocksKeepTheirCount) {
    auto state = LedgerState::new_state();
    state->keep_blocks(3);
    std::vector<std::string> signatures;
    for (int i = 0; i < 5; ++i) signatures.push_back(send(*state));
    state->advance_slots(1);

    EXPECT_EQ(state->transaction_record_count(), 3u);
    EXPECT_FALSE(state->read_transaction(signatures[0], [](const TransactionRecord&) {}));
    EXPECT_FALSE(state->read_transaction(signatures[1], [](const TransactionRecord&) {}));
    EXPECT_TRUE(state->read_transaction(signatures[2], [](const TransactionRecord&) {}));
    const auto block = block_of(*state, 0);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->tx_count, 5u);
    EXPECT_EQ(block->transactions, (std::vector<std::string>{signatures[2], signatures[3], signatures[4]}));
    // What the lamports did is not forgotten.
    EXPECT_EQ(state->get_balance("bob"), 5u);
}

TEST(LedgerSlots, UnderAHistoryLimitTheIndexKeepsItsRoomWhicheverProcessorServes) {
    // Two processors whose transfers a store steered by processor would keep in different
    // shards (four shards to a processor).
    const std::size_t shards = ShardedMap<std::string, Account>::default_shard_count();
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int first = -1, second = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE && second < 0; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        if (first < 0) {
            first = cpu;
        } else if (((static_cast<std::size_t>(cpu) ^ static_cast<std::size_t>(first)) * 4 & (shards - 1)) != 0) {
            second = cpu;
        }
    }
    if (second < 0) GTEST_SKIP() << "needs two processors whose transfers would go to different shards";

    constexpr std::uint64_t limit = 1 << 14;
    auto state = LedgerState::new_state();
    state->keep_blocks(limit);
    const TransactionStore& store = LedgerStateTestAccess::maps(*state).transactions;
    const auto send_many = [&](std::uint64_t n) {
        return [&state, n] {
            for (std::uint64_t i = 0; i < n; ++i) send(*state);
        };
    };
    ASSERT_TRUE(on_processor(first, send_many(limit)));
    const std::size_t room = store.index_slots();
    // The load moves to the other processor and back, as it does when another program
    // keeps one core busy for a while: the newest transfers then all come from one.
    ASSERT_TRUE(on_processor(second, send_many(2 * limit)));
    ASSERT_TRUE(on_processor(first, send_many(2 * limit)));
    EXPECT_EQ(state->transaction_record_count(), limit);
    // A shard's part of the newest transfers varies a little from draw to draw; an index
    // sized for the part a whole processor's shards held would double the room.
    EXPECT_LE(store.index_slots(), room + room / 4);
}

TEST(LedgerSlots, TheSlotStopsAtTheLargestNumber) {
    auto state = LedgerState::new_state();
    state->keep_blocks();
    state->slot.store(~0ull - 2);
    EXPECT_EQ(state->advance_slots(10), ~0ull);
    EXPECT_EQ(state->advance_slots(1), ~0ull);
    EXPECT_TRUE(block_of(*state, ~0ull - 1));
    EXPECT_FALSE(block_of(*state, ~0ull));
}

// Where a long run under a history limit gets: every shard's record numbers start just
// below 2^32 and run thousands past it, the oldest transfers forgotten all along, with
// snapshots taken on one side of 2^32 and reverted to from the other. A model of the
// block log says what each read must find.
TEST(LedgerSlots, UnderAHistoryLimitRecordNumbersRunPastTwoToTheThirtyTwo) {
    const std::uint64_t shards = ShardedMap<std::string, Account>::default_shard_count();
    const std::uint64_t unit = 500 * shards;  // about 500 transfers in each shard
    const std::uint64_t limit = 2 * unit;
    constexpr std::uint64_t per_block = 64;
    auto state = LedgerState::new_state();
    state->keep_blocks(limit);
    state->enable_dev();
    LedgerStateTestAccess::maps(*state).transactions.number_from((std::uint64_t{1} << 32) - 1750);

    // Every transfer's signature in recorded order (its amount is its position + 1), how
    // many of the oldest are forgotten, where each sealed block ends, and the signatures
    // a revert dropped.
    std::vector<std::string> log;
    std::uint64_t forgotten = 0;
    std::vector<std::uint64_t> block_ends;
    std::vector<std::string> dropped;
    const auto send_n = [&](std::uint64_t n) {
        for (std::uint64_t i = 0; i < n; ++i) {
            log.push_back(send(*state, log.size() + 1));
            if (log.size() - forgotten > limit) ++forgotten;
            if (log.size() % per_block == 0) {
                state->advance_slots(1);
                block_ends.push_back(log.size());
            }
        }
    };
    struct Mark {
        std::uint64_t id, transfers, blocks;
    };
    const auto snapshot = [&] { return Mark{state->take_snapshot(), log.size(), block_ends.size()}; };
    const auto revert = [&](const Mark& mark) {
        ASSERT_TRUE(state->revert_to_snapshot(mark.id));
        dropped.insert(dropped.end(), log.begin() + static_cast<std::ptrdiff_t>(mark.transfers), log.end());
        log.resize(mark.transfers);
        forgotten = std::min(forgotten, mark.transfers);
        block_ends.resize(mark.blocks);
    };
    const auto check = [&](const LedgerState& ledger, const char* where) {
        SCOPED_TRACE(where);
        EXPECT_EQ(ledger.transaction_record_count(), log.size() - forgotten);
        for (std::uint64_t p = 0; p < log.size(); ++p) {
            std::uint64_t amount = 0;
            const bool found = ledger.read_transaction(log[p], [&](const TransactionRecord& r) { amount = r.amount; });
            ASSERT_EQ(found, p >= forgotten) << "transfer " << p << " of " << log.size();
            if (found) {
                ASSERT_EQ(amount, p + 1) << "transfer " << p;
            }
        }
        for (const std::string& signature : dropped) {
            ASSERT_FALSE(ledger.read_transaction(signature, [](const TransactionRecord&) {})) << signature;
        }
    };
    const auto check_blocks = [&] {
        for (std::uint64_t slot = 0; slot < block_ends.size(); ++slot) {
            const auto block = block_of(*state, slot);
            ASSERT_TRUE(block) << "slot " << slot;
            const std::uint64_t begin = slot == 0 ? 0 : block_ends[slot - 1];
            std::vector<std::string> kept;
            for (std::uint64_t p = std::max(begin, forgotten); p < block_ends[slot]; ++p) kept.push_back(log[p]);
            ASSERT_EQ(block->tx_count, block_ends[slot] - begin) << "slot " << slot;
            ASSERT_EQ(block->transactions, kept) << "slot " << slot;
        }
        EXPECT_FALSE(block_of(*state, block_ends.size()));
    };
    const auto check_saved = [&](const char* where) {
        auto loaded = LedgerSnapshot::decode(LedgerSnapshot::encode(*state));
        ASSERT_TRUE(loaded) << loaded.error();
        check(**loaded, where);
    };

    send_n(3 * unit);  // about 250 below 2^32 in each shard
    const Mark below = snapshot();
    send_n(unit);  // past 2^32
    check(*state, "past 2^32");
    check_blocks();
    check_saved("past 2^32, saved and loaded");

    revert(below);  // back below 2^32: the numbers past it are given out again
    check(*state, "reverted below 2^32");
    check_blocks();
    send_n(3 * unit);
    check(*state, "past 2^32 again");
    check_blocks();

    const Mark above = snapshot();
    send_n(limit + unit);  // everything kept at the snapshot is forgotten
    revert(above);
    check(*state, "reverted past what was forgotten");
    send_n(per_block * 3 / 2);
    check(*state, "after the revert past what was forgotten");
    check_blocks();
    check_saved("at the end, saved and loaded");
}

// A state file's transfers count toward a history limit like any other: in the order the
// file holds them, only the newest `limit` are loaded, and they are the first forgotten as
// new transfers arrive. The file's blocks keep counting the ones forgotten.
TEST(LedgerSlots, UnderAHistoryLimitTheTransfersOfAStateFileAreTheOldest) {
    constexpr std::uint64_t in_file = 3000, limit = 1000, per_block = 100;
    auto source = LedgerState::new_state();
    source->keep_blocks();
    for (std::uint64_t i = 0; i < in_file; ++i) {
        send(*source, i + 1);
        if ((i + 1) % per_block == 0) source->advance_slots(1);
    }
    const std::string bytes = LedgerSnapshot::encode(*source);
    // The order the file holds them in is the order the writer walks the store.
    std::vector<std::string> file_order;
    LedgerStateTestAccess::maps(*source).transactions.for_each(
        [&](const std::string& key, const TransactionRecord&) { file_order.push_back(key); });
    ASSERT_EQ(file_order.size(), in_file);

    auto loaded = LedgerSnapshot::decode(bytes, limit);
    ASSERT_TRUE(loaded) << loaded.error();
    LedgerState& state = **loaded;
    ASSERT_TRUE(state.keeps_blocks());
    state.enable_dev();
    auto& store = LedgerStateTestAccess::maps(state).transactions;
    // `forgotten` of the file's transfers are gone, the others found; each file block still
    // counts its transfers and lists the ones kept.
    const auto check = [&](std::uint64_t forgotten, const char* where) {
        SCOPED_TRACE(where);
        const std::set<std::string> kept(file_order.begin() + static_cast<std::ptrdiff_t>(forgotten), file_order.end());
        for (std::uint64_t p = 0; p < in_file; ++p) {
            ASSERT_EQ(state.read_transaction(file_order[p], [](const TransactionRecord&) {}), p >= forgotten)
                << "transfer " << p << " of the file";
        }
        std::uint64_t listed = 0;
        for (std::uint64_t slot = 0; slot < in_file / per_block; ++slot) {
            const auto block = block_of(state, slot);
            ASSERT_TRUE(block) << "slot " << slot;
            ASSERT_EQ(block->tx_count, per_block) << "slot " << slot;
            for (const std::string& signature : block->transactions) ASSERT_TRUE(kept.contains(signature)) << slot;
            listed += block->transactions.size();
        }
        EXPECT_EQ(listed, in_file - forgotten);
    };
    check(in_file - limit, "loaded");
    EXPECT_EQ(state.transaction_record_count(), limit);
    // Saved again, the ledger holds only what it kept.
    auto saved = LedgerSnapshot::decode(LedgerSnapshot::encode(state));
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ((*saved)->transaction_record_count(), limit);

    const std::uint64_t snapshot = state.take_snapshot();
    std::vector<std::string> sent;
    for (std::uint64_t i = 0; i < limit / 4; ++i) sent.push_back(send(state));
    check(in_file - limit + limit / 4, "a quarter of the limit sent");
    for (const std::string& signature : sent) {
        ASSERT_TRUE(state.read_transaction(signature, [](const TransactionRecord&) {}));
    }

    // Back before them: the file's transfers forgotten since stay forgotten.
    ASSERT_TRUE(state.revert_to_snapshot(snapshot));
    check(in_file - limit + limit / 4, "reverted");
    EXPECT_EQ(state.transaction_record_count(), limit - limit / 4);

    // Many times the limit: every loaded transfer goes, and the store holds no more room
    // than the limit needs. A shard's records from its oldest kept to its newest fit in
    // one or two chunks; a store that kept the file's transfers would span more.
    for (std::uint64_t i = 0; i < 20 * limit; ++i) send(state);
    check(in_file, "twenty times the limit sent");
    EXPECT_EQ(state.transaction_record_count(), limit);
    const std::size_t shards = ShardedMap<std::string, Account>::default_shard_count();
    EXPECT_LE(store.chunk_slots(), 2 * shards);

    // A reset loads the start again: the newest `limit` of the file, the oldest again.
    state.reset();
    check(in_file - limit, "reset");
    send(state);
    check(in_file - limit + 1, "one sent after the reset");
}
