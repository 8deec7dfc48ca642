#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ledger_seed.hpp"
#include "state/constants.hpp"
#include "state/ledger_snapshot.hpp"
#include "state/ledger_state.hpp"

using namespace quiven;

namespace {

class DevLedger : public ::testing::Test {
protected:
    DevLedger() {
        state->airdrop("payer", 1'000'000'000'000);
        state->enable_dev();
    }

    std::string send(const std::string& from, const std::string& to, std::uint64_t amount = 1) {
        auto receipt = state->process_transaction(TransferRequest{from, to, amount, base_fee_lamports});
        return receipt ? receipt->signature_text() : std::string();
    }

    bool stored(const std::string& signature) const {
        return state->read_transaction(signature, [](const TransactionRecord&) {});
    }

    std::shared_ptr<LedgerState> state = LedgerState::new_state();
};

}  // namespace

// Thousands of transfers fill several chunks of every shard, so the revert cuts each
// shard's records across a chunk boundary; the index must keep exactly the older records.
TEST_F(DevLedger, RevertDropsExactlyTheTransfersSinceAndTheStoreKeepsWorking) {
    std::vector<std::string> before;
    for (int i = 0; i < 3000; ++i) before.push_back(send("payer", "r" + std::to_string(i % 7)));
    const std::uint64_t id = state->take_snapshot();
    const std::size_t records = state->transaction_record_count();
    const std::uint64_t count = state->transaction_count.load();

    for (int round = 0; round < 2; ++round) {
        std::vector<std::string> since;
        for (int i = 0; i < 5000; ++i) since.push_back(send("payer", "new" + std::to_string(i % 3)));
        ASSERT_TRUE(state->revert_to_snapshot(id));
        EXPECT_EQ(state->transaction_record_count(), records);
        EXPECT_EQ(state->transaction_count.load(), count);
        for (const auto& s : since) ASSERT_FALSE(stored(s));
        for (const auto& s : before) ASSERT_TRUE(stored(s));
        EXPECT_FALSE(state->read_account("new0", [](const Account&) {}));
    }
    // Appending after a revert reuses the dropped places and is found again.
    const std::string after = send("payer", "r0");
    EXPECT_TRUE(stored(after));
    EXPECT_EQ(state->transaction_record_count(), records + 1);
}

TEST_F(DevLedger, RevertPutsBackEveryKindOfChangeNewestFirst) {
    TokenMint gold;
    gold.mint = "gold";
    gold.supply = 10;
    quiven::testing::seed_mint(*state, gold);
    ASSERT_TRUE(state->set_token_balance("payer", "gold", 100));
    const std::uint64_t lamports = state->get_balance("payer");

    const std::uint64_t id = state->take_snapshot();
    // The same entries changed several times and by different operations.
    state->set_balance("payer", 5);
    state->airdrop("payer", 7);
    state->set_balance("fresh", 3);
    send("fresh", "payer", 1);
    ASSERT_TRUE(state->mint_tokens("gold", 5));
    ASSERT_TRUE(state->transfer_token("payer", "other", "gold", 40));
    ASSERT_TRUE(state->set_token_balance("payer", "gold", 1));
    const TokenMint created = state->create_token(CreateTokenRequest{"N", "N", 0, 1, "payer", "", std::nullopt});
    state->debit_swap("payer", 2);

    ASSERT_TRUE(state->revert_to_snapshot(id));
    EXPECT_EQ(state->get_balance("payer"), lamports);
    EXPECT_FALSE(state->read_account("fresh", [](const Account&) {}));
    std::uint64_t supply = 0;
    state->read_mint("gold", [&](const TokenMint& m) { supply = m.supply; });
    EXPECT_EQ(supply, 10u);
    std::uint64_t amount = 0;
    state->read_token_account(token_account_key("payer", "gold"), [&](const TokenAccount& a) { amount = a.amount; });
    EXPECT_EQ(amount, 100u);
    EXPECT_FALSE(state->read_token_account(token_account_key("other", "gold"), [](const TokenAccount&) {}));
    EXPECT_FALSE(state->read_mint(created.mint, [](const TokenMint&) {}));
    EXPECT_EQ(state->token_account_count(), 1u);
    EXPECT_EQ(state->mint_count(), 1u);
}

TEST_F(DevLedger, SetTokenBalanceNeedsTheMint) {
    auto outcome = state->set_token_balance("payer", "nothing", 1);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), TokenError::mint_not_found);
    EXPECT_EQ(state->token_account_count(), 0u);
}

// Records no operation makes (a block, a pending transfer) come back with reset, which
// goes back to what the ledger held when --dev was turned on.
TEST(DevLedgerReset, GoesBackToTheLedgerAtStartWithEveryRecord) {
    auto state = LedgerState::new_state();
    Block block;
    block.slot = 3;
    block.blockhash = "hash";
    quiven::testing::seed_block(*state, block);
    quiven::testing::seed_pending(*state, "pending",
                                  TransactionRecord{"pending", "a", "b", StatusPending{}, 1, 2, 3, 4});
    auto first = state->process_transaction(TransferRequest{genesis_address, "a", 10, std::nullopt});
    ASSERT_TRUE(first);
    state->enable_dev();

    const std::uint64_t id = state->take_snapshot();
    state->set_balance("a", 1);
    auto later = state->process_transaction(TransferRequest{genesis_address, "b", 10, std::nullopt});
    ASSERT_TRUE(later);
    state->reset();

    EXPECT_FALSE(state->revert_to_snapshot(id));
    EXPECT_EQ(state->get_balance("a"), 10u);
    EXPECT_EQ(state->account_count(), 2u);
    EXPECT_TRUE(state->read_transaction(first->signature_text(), [](const TransactionRecord&) {}));
    EXPECT_FALSE(state->read_transaction(later->signature_text(), [](const TransactionRecord&) {}));
    EXPECT_TRUE(state->read_block(3, [](const Block& b) { EXPECT_EQ(b.blockhash, "hash"); }));
    EXPECT_EQ(state->pending_transaction_count(), 1u);
    EXPECT_EQ(state->transaction_count.load(), 1u);
}

// Two workers transfer between two accounts while a third reverts over and over: each
// transfer must land whole or not at all, so the two balances and the fees of the
// transfers still stored always add up to what was there at the snapshot.
TEST_F(DevLedger, RevertUnderConcurrentTransfersKeepsTheBooks) {
    state->set_balance("a", 1'000'000'000);
    state->set_balance("b", 1'000'000'000);
    const std::uint64_t id = state->take_snapshot();
    const std::uint64_t count = state->transaction_count.load();
    const std::size_t records = state->transaction_record_count();
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (const auto& [from, to] : {std::pair{"a", "b"}, std::pair{"b", "a"}}) {
        workers.emplace_back([&, from, to] {
            while (!stop.load()) (void)state->process_transaction(TransferRequest{from, to, 3, base_fee_lamports});
        });
    }
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(state->revert_to_snapshot(id));
        std::this_thread::yield();
    }
    stop = true;
    for (auto& w : workers) w.join();
    const std::uint64_t landed = state->transaction_count.load() - count;
    EXPECT_EQ(state->transaction_record_count(), records + landed);
    EXPECT_EQ(state->get_balance("a") + state->get_balance("b") + landed * base_fee_lamports, 2'000'000'000u);
}

// A state file checks the books on load, so arranged balances must be booked as what they
// are, a revert must put the books back with the balances, and the clock a suite set must
// come back from the file.
TEST_F(DevLedger, ArrangedBalancesAndTheClockSurviveASaveAndARevert) {
    send("payer", "alice", 5'000);
    const std::uint64_t id = state->take_snapshot();
    const LedgerBooks::Totals at_snapshot = state->books.totals();

    state->set_balance("alice", 9'000'000);  // raised
    state->set_balance("payer", 1'000);      // lowered
    state->set_balance("fresh", 42);         // created
    state->clock.set(1'700'000'000);
    send("alice", "fresh", 100);

    auto loaded = LedgerSnapshot::decode(LedgerSnapshot::encode(*state));
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(LedgerSnapshot::encode(**loaded), LedgerSnapshot::encode(*state));
    EXPECT_EQ((*loaded)->clock.now(), 1'700'000'000);
    EXPECT_EQ((*loaded)->books.totals().arranged_in, state->books.totals().arranged_in);

    ASSERT_TRUE(state->revert_to_snapshot(id));
    const LedgerBooks::Totals reverted = state->books.totals();
    EXPECT_EQ(reverted.arranged_in, at_snapshot.arranged_in);
    EXPECT_EQ(reverted.arranged_out, at_snapshot.arranged_out);
    EXPECT_EQ(reverted.fees, at_snapshot.fees);
    EXPECT_EQ(reverted.airdrops, at_snapshot.airdrops);
    auto after_revert = LedgerSnapshot::decode(LedgerSnapshot::encode(*state));
    EXPECT_TRUE(after_revert) << after_revert.error();
}
