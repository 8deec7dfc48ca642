/*
 * Exercises the token side of a LedgerState: minting, transfers between token accounts, lookup by
 * owner, and the lamport debit made for a swap. Mints and token accounts are mostly seeded
 * straight into the ledger, so a test can start from a chosen supply or holding without going
 * through token creation. The helpers then read entries back as copies for comparison.
 * Single-threaded cases fix the limits at zero and at the 64-bit maximum, and the threaded ones
 * check that totals survive concurrent updates of the same entries.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ledger_seed.hpp"
#include "state/constants.hpp"
#include "state/ledger_state.hpp"

using namespace quiven;

namespace {

using quiven::testing::u64_max;

class LedgerTokens : public ::testing::Test {
protected:
    std::shared_ptr<LedgerState> state = LedgerState::new_state();

    // Sets just the address and supply, leaving the other fields at their defaults, and inserts
    // the mint directly, so no creation fee or generated address is involved.
    void seed_mint(const std::string& address, std::uint64_t supply) {
        TokenMint mint;
        mint.mint = address;
        mint.supply = supply;
        quiven::testing::seed_mint(*state, mint);
    }

    // Stores the account under the key that transfers use for this owner and mint, so
    // transfer_token finds it. No mint needs to exist for this.
    void seed_holding(const std::string& owner, const std::string& mint, std::uint64_t amount) {
        const std::string key = token_account_key(owner, mint);
        quiven::testing::seed_token_account(*state, key, TokenAccount{key, mint, owner, amount});
    }

    // Empty when the pair has no token account, which keeps a missing account apart from one
    // holding 0.
    std::optional<TokenAccount> holding(const std::string& owner, const std::string& mint) const {
        std::optional<TokenAccount> copy;
        state->read_token_account(token_account_key(owner, mint), [&](const TokenAccount& a) { copy = a; });
        return copy;
    }

    // Returns empty for an unknown mint, so a comparison with a number fails there instead of
    // passing on a default of 0.
    std::optional<std::uint64_t> supply(const std::string& mint) const {
        std::optional<std::uint64_t> found;
        state->read_mint(mint, [&](const TokenMint& m) { found = m.supply; });
        return found;
    }
};

}  // namespace

TEST(TokenErrors, ReadAsTheClientSeesThem) {
    EXPECT_EQ(describe(TokenError::mint_not_found), "Mint not found");
    EXPECT_EQ(describe(TokenError::token_account_not_found), "Token account not found");
    EXPECT_EQ(describe(TokenError::insufficient_token_balance), "Insufficient token balance");
}

// The new supply is returned and stored: 1000000 + 500 = 1000500. Adding the maximum to that stops
// at the maximum instead of wrapping. Minting changes only the supply figure, so no token account
// appears.
TEST_F(LedgerTokens, MintingRaisesTheSupplyHeldAtTheLargestValue) {
    seed_mint("M", 1000000);
    auto first = state->mint_tokens("M", 500);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, 1000500u);
    // If minting failed, value_or would yield 0, which differs from the expected maximum, so the
    // failure still shows.
    EXPECT_EQ(state->mint_tokens("M", u64_max).value_or(0), u64_max);
    EXPECT_EQ(supply("M"), u64_max);
    EXPECT_EQ(state->token_account_count(), 0u);
}

// The mint must already exist; a failed call may not insert an entry for the unknown address.
TEST_F(LedgerTokens, MintingAnUnknownMintChangesNothing) {
    auto outcome = state->mint_tokens("X", 5);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), TokenError::mint_not_found);
    EXPECT_EQ(state->mint_count(), 0u);
}

// One transfer from alice to bob. An empty error means the transfer must succeed, and source_after
// applies only when a source account was seeded.
struct TransferCase {
    const char* name;
    std::optional<std::uint64_t> source;  // nullopt: no source account
    std::uint64_t amount;
    std::optional<TokenError> error;
    std::uint64_t source_after;
};

class TokenTransfer : public LedgerTokens, public ::testing::WithParamInterface<TransferCase> {};

// The mint "M" is never seeded here, yet transfers succeed, so the source account alone decides
// the outcome. The destination is created on success, with its key, owner and mint filled in, and
// must stay absent after a refusal.
TEST_P(TokenTransfer, ChecksOnlyTheSourceAndMovesTheAmount) {
    const auto& c = GetParam();
    if (c.source) seed_holding("alice", "M", *c.source);

    auto outcome = state->transfer_token("alice", "bob", "M", c.amount);

    if (c.error) {
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error(), *c.error);
        EXPECT_FALSE(holding("bob", "M"));
    } else {
        ASSERT_TRUE(outcome.has_value());
        auto bob = holding("bob", "M");
        ASSERT_TRUE(bob);
        EXPECT_EQ(bob->address, "bob-M");
        EXPECT_EQ(bob->owner, "bob");
        EXPECT_EQ(bob->mint, "M");
        EXPECT_EQ(bob->amount, c.amount);
    }
    if (c.source)
        EXPECT_EQ(holding("alice", "M")->amount, c.source_after);
    else
        EXPECT_FALSE(holding("alice", "M"));
}

// Unlike a lamport transfer, one from a missing source fails even for amount 0. OneTokenShort asks
// for 101 of 100 and leaves the 100 untouched, WholeBalance shows that equality is accepted, and a
// zero transfer from an existing source still creates the destination.
INSTANTIATE_TEST_SUITE_P(
    Cases, TokenTransfer,
    ::testing::Values(TransferCase{"NoSourceAccount", std::nullopt, 0, TokenError::token_account_not_found, 0},
                      TransferCase{"OneTokenShort", 100, 101, TokenError::insufficient_token_balance, 100},
                      TransferCase{"WholeBalance", 100, 100, std::nullopt, 0},
                      TransferCase{"Part", 100, 30, std::nullopt, 70},
                      TransferCase{"ZeroStillCreatesTheDestination", 100, 0, std::nullopt, 100}),
    [](const auto& info) { return info.param.name; });

// Source and destination are the same entry, so the full debit to 0 and the credit of 40 must
// apply to one balance, neither doubling nor erasing it.
TEST_F(LedgerTokens, TransferToTheSameOwnerLeavesTheAmountUnchanged) {
    seed_holding("alice", "M", 40);
    ASSERT_TRUE(state->transfer_token("alice", "alice", "M", 40).has_value());
    EXPECT_EQ(holding("alice", "M")->amount, 40u);
    EXPECT_EQ(state->token_account_count(), 1u);
}

// Bob has room for 3 more tokens and is sent 10. His amount stops at the maximum instead of
// wrapping to 6, and alice is still debited the full 10.
TEST_F(LedgerTokens, CreditIsHeldAtTheLargestAmount) {
    seed_holding("alice", "M", 10);
    seed_holding("bob", "M", u64_max - 3);
    ASSERT_TRUE(state->transfer_token("alice", "bob", "M", 10).has_value());
    EXPECT_EQ(holding("bob", "M")->amount, u64_max);
    EXPECT_EQ(holding("alice", "M")->amount, 0u);
}

TEST_F(LedgerTokens, HoldingsOfAnOwnerAreFoundByExactOwner) {
    seed_holding("A", "M1", 1);
    seed_holding("A", "M2", 2);
    seed_holding("B", "M1", 3);
    // Key "A-M3" but owner "A-": found by its owner field, not by the key's prefix.
    quiven::testing::seed_token_account(*state, "A-M3", TokenAccount{"A-M3", "M3", "A-", 9});
    auto found = state->token_accounts_of("A");
    std::uint64_t total = 0;
    for (const auto& account : found) {
        EXPECT_EQ(account.owner, "A");
        total += account.amount;
    }
    // The total of 1 + 2 = 3 backs up the count: it shows that the two accounts are M1 and M2 and
    // not one of them twice.
    EXPECT_EQ(found.size(), 2u);
    EXPECT_EQ(total, 3u);
    EXPECT_TRUE(state->token_accounts_of("nobody").empty());
}

// The amount may exceed the balance; the remainder is then 0, not an error.
struct SwapDebitCase {
    const char* name;
    std::uint64_t balance;
    std::uint64_t amount;
    std::uint64_t left;
};

class SwapDebit : public LedgerTokens, public ::testing::WithParamInterface<SwapDebitCase> {};

// The result tells whether the wallet exists, not whether it could pay in full: a debit of 500
// from a balance of 100 also returns true and leaves 0.
TEST_P(SwapDebit, TakesTheAmountHeldAtZero) {
    const auto& c = GetParam();
    state->airdrop("wallet", c.balance);
    EXPECT_TRUE(state->debit_swap("wallet", c.amount));
    EXPECT_EQ(state->get_balance("wallet"), c.left);
}

INSTANTIATE_TEST_SUITE_P(Cases, SwapDebit,
                         ::testing::Values(SwapDebitCase{"Part", 100, 30, 70}, SwapDebitCase{"Exact", 100, 100, 0},
                                           SwapDebitCase{"BeyondTheBalance", 100, 500, 0},
                                           SwapDebitCase{"Largest", 7, u64_max, 0}),
                         [](const auto& info) { return info.param.name; });

// A missing wallet is the case that returns false, and the debit must not add an account for it.
TEST_F(LedgerTokens, SwapDebitOfAnUnknownWalletCreatesNothing) {
    const std::size_t before = state->account_count();
    EXPECT_FALSE(state->debit_swap("nobody", 5));
    EXPECT_FALSE(quiven::testing::has_account(*state, "nobody"));
    EXPECT_EQ(state->account_count(), before);
}

// Several threads walk the same list of token accounts, each holding exactly one
// transfer's worth, and try one transfer from each. A failed try is cheaper than a
// successful one, so the threads keep meeting on the same source: a gap between the
// balance check and the debit shows up as more tokens received than ever existed.
TEST_F(LedgerTokens, ThreadsRacingOverOneTokenAccountNeverCreateTokens) {
    constexpr std::uint64_t amount = 7;
    constexpr int threads = 4, sources = 4000;
    std::vector<std::string> owners;
    for (int i = 0; i < sources; ++i) {
        owners.push_back("owner-" + std::to_string(i));
        seed_holding(owners.back(), "M", amount);
    }
    std::atomic<int> succeeded{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            // Each thread has its own sink, so the threads contend on the sources, where the
            // balance check and the debit have to be one step.
            const std::string to = "sink-" + std::to_string(t);
            for (const auto& owner : owners) {
                if (state->transfer_token(owner, to, "M", amount).has_value()) ++succeeded;
            }
        });
    }
    for (auto& t : pool) t.join();

    // Of 4 * 4000 = 16000 attempts one per source may succeed. That moves 4000 * 7 = 28000 tokens,
    // and each source must end at exactly 0.
    EXPECT_EQ(succeeded.load(), sources);
    std::uint64_t received = 0;
    for (int t = 0; t < threads; ++t) {
        auto sink = holding("sink-" + std::to_string(t), "M");
        // A sink exists only once its thread has won a transfer, so a missing one counts as
        // nothing received.
        if (sink) received += sink->amount;
    }
    EXPECT_EQ(received, sources * amount);
    for (const auto& owner : owners) EXPECT_EQ(holding(owner, "M")->amount, 0u) << owner;
}

// One token between two accounts, passed back and forth by several threads at once: each
// try meets the other threads on an account holding 0 or 1, so two transfers that both
// pass the check on the same token would leave more than one token in the pair.
TEST_F(LedgerTokens, OneTokenPassedBackAndForthStaysOneToken) {
    constexpr int threads = 4, tries = 50000;
    seed_holding("ping", "M", 1);
    // Seeded with 0 so that both accounts exist from the start; a refused attempt is then due to
    // the balance and not to a missing account.
    seed_holding("pong", "M", 0);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            for (int i = 0; i < tries; ++i) {
                // At the same step even and odd threads send in opposite directions, and each
                // thread turns round on its next step. Many attempts find an empty source and are
                // refused, so their results are ignored.
                if ((i + t) % 2 == 0)
                    state->transfer_token("ping", "pong", "M", 1);
                else
                    state->transfer_token("pong", "ping", "M", 1);
            }
        });
    }
    for (auto& t : pool) t.join();
    EXPECT_EQ(holding("ping", "M")->amount + holding("pong", "M")->amount, 1u);
}

// Concurrent changes of one entry each count: none is lost to another's write.
TEST_F(LedgerTokens, ConcurrentMintsAndSwapDebitsLoseNoUpdate) {
    constexpr int threads = 4, per_thread = 2000;
    seed_mint("M", 0);
    // Funds 3 lamports per debit, 24000 in all, while the debits take 2 each. The balance never
    // reaches zero, where holding it at 0 would hide a lost update.
    state->airdrop("wallet", static_cast<std::uint64_t>(threads) * per_thread * 3);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            for (int i = 0; i < per_thread; ++i) {
                state->mint_tokens("M", 1);
                state->debit_swap("wallet", 2);
            }
        });
    }
    for (auto& t : pool) t.join();
    // 8000 mints of 1 give a supply of 8000, and 24000 - 8000 * 2 leaves 8000 in the wallet. A
    // lost update would make the supply too low or the balance too high.
    EXPECT_EQ(supply("M"), static_cast<std::uint64_t>(threads) * per_thread);
    EXPECT_EQ(state->get_balance("wallet"), static_cast<std::uint64_t>(threads) * per_thread);
}
