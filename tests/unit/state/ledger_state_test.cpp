/*
 * Exercises the lamport side of a LedgerState: balances, transfers, airdrops and the fee for
 * creating a token. The fixture gives each test its own new ledger, holding just the genesis
 * account, and tests fund other senders by airdrop before they transfer. Results are checked from
 * several sides: the returned receipt or error, account balances, the stored record, the
 * transaction counter and the broadcast channel. Table-driven suites cover refusals and charges at
 * the edges of the 64-bit range. The last three tests run four threads against shared accounts and
 * compare totals only after joining them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "ledger_seed.hpp"
#include "state/constants.hpp"
#include "state/identifiers.hpp"
#include "state/ledger_state.hpp"

using namespace quiven;

namespace {

using quiven::testing::u64_max;

// GoogleTest builds a new fixture object for each test and each parameter row, so balances and
// counters never carry over from one case to the next.
class Ledger : public ::testing::Test {
protected:
    // Threads in the concurrent tests share this pointer without a lock; that works because it is
    // set once here and not reassigned while they run.
    std::shared_ptr<LedgerState> state = LedgerState::new_state();

    // Leaving out the fee passes nullopt, which makes the ledger charge its base fee of 4750
    // lamports. An explicit 0 is a different request: a transfer with no fee at all.
    Result<TransferReceipt, InsufficientBalance> transfer(const std::string& from, const std::string& to,
                                                          std::uint64_t amount,
                                                          std::optional<std::uint64_t> fee = std::nullopt) {
        return state->process_transaction(TransferRequest{from, to, amount, fee});
    }

    // Copies the account out inside the read callback, so a test can inspect it after the read has
    // ended. For an unknown address the copy is never assigned and the result stays empty, which
    // is how tests tell a missing account from one holding 0.
    std::optional<Account> account(const std::string& address) {
        std::optional<Account> copy;
        state->read_account(address, [&](const Account& a) { copy = a; });
        return copy;
    }

    // Gives a success its own text instead of reading an error that is not there, so a refusal
    // test that unexpectedly succeeds fails with a readable mismatch.
    std::string error_of(const Result<TransferReceipt, InsufficientBalance>& outcome) {
        return outcome ? "<succeeded>" : describe(outcome.error());
    }
};

}  // namespace

// Pins the starting point the other tests build on: one account already exists, so account counts
// start at 1, while the slot and transaction counters start at 0.
TEST_F(Ledger, GenesisHoldsOnlyTheGenesisAccount) {
    EXPECT_EQ(std::string(genesis_address), "qvenx1genesis" + std::string(32, '0'));
    EXPECT_EQ(state->account_count(), 1u);
    auto genesis = account(genesis_address);
    ASSERT_TRUE(genesis);
    EXPECT_EQ(genesis->address, genesis_address);
    EXPECT_EQ(genesis->owner, "system");
    EXPECT_EQ(genesis->lamports, 1000000000000000000ULL);
    EXPECT_TRUE(genesis->data.empty());
    EXPECT_EQ(genesis->rent_epoch, 0u);
    EXPECT_FALSE(genesis->executable);

    EXPECT_EQ(state->transaction_record_count(), 0u);
    EXPECT_EQ(state->pending_transaction_count(), 0u);
    EXPECT_EQ(state->block_count(), 0u);
    EXPECT_EQ(state->mint_count(), 0u);
    EXPECT_EQ(state->token_account_count(), 0u);
    EXPECT_EQ(state->slot.load(), 0u);
    EXPECT_EQ(state->block_height.load(), 0u);
    EXPECT_EQ(state->transaction_count.load(), 0u);
    EXPECT_EQ(state->transaction_channel.receiver_count(), 0u);
    EXPECT_EQ(state->block_channel.receiver_count(), 0u);
    // Capacities are checked as lower bounds, so a channel that provides more room than this still
    // passes.
    EXPECT_GE(state->transaction_channel.capacity(), 10000u);
    EXPECT_GE(state->block_channel.capacity(), 1000u);
}

// A balance of 0 does not prove that an account exists, so the lookup is followed by a separate
// check that reading the balance did not insert one.
TEST_F(Ledger, BalanceOfUnknownAddressIsZeroAndCreatesNothing) {
    EXPECT_EQ(state->get_balance(genesis_address), 1000000000000000000ULL);
    EXPECT_EQ(state->get_balance("nobody"), 0u);
    EXPECT_FALSE(quiven::testing::has_account(*state, "nobody"));
}

TEST_F(Ledger, TransferFromGenesisMovesAmountChargesFeeAndRecordsIt) {
    // Subscribing comes before the transfer so that the receiver is already in place when the
    // record is broadcast.
    auto receiver = state->transaction_channel.subscribe();
    auto outcome = transfer(genesis_address, "fresh", 1000);
    ASSERT_TRUE(outcome.has_value()) << error_of(outcome);
    const auto& receipt = *outcome;

    // The sender pays amount and fee together, 1000 + 4750 = 5750, while the recipient is credited
    // with the 1000 alone.
    EXPECT_EQ(state->get_balance(genesis_address), 1000000000000000000ULL - 5750);
    auto fresh = account("fresh");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->lamports, 1000u);
    EXPECT_EQ(fresh->owner, "system");
    EXPECT_EQ(fresh->address, "fresh");

    EXPECT_EQ(receipt.amount, 1000u);
    EXPECT_EQ(receipt.fee, 4750u);
    EXPECT_EQ(receipt.slot, 0u);
    // The clock is read after the transfer, so it may already show a later second than the
    // receipt; the check below allows a difference of up to five seconds.
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_LE(std::abs(receipt.block_time - now), 5);
    EXPECT_EQ(state->transaction_count.load(), 1u);

    // The stored record, read back by the signature's text, is the whole transfer.
    const std::string signature = receipt.signature_text();
    EXPECT_EQ(signature, base58_encode(receipt.signature));
    std::optional<TransactionRecord> stored;
    state->read_transaction(signature, [&](const TransactionRecord& r) { stored = r; });
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->signature, signature);
    EXPECT_EQ(stored->from, genesis_address);
    EXPECT_EQ(stored->to, "fresh");
    EXPECT_EQ(stored->amount, 1000u);
    EXPECT_EQ(stored->fee, 4750u);
    EXPECT_EQ(stored->slot, 0u);
    EXPECT_EQ(stored->block_time, receipt.block_time);
    EXPECT_TRUE(std::holds_alternative<StatusConfirmed>(stored->status));

    auto sent = receiver.try_recv();
    // try_recv returns a variant, and get_if yields null unless it holds a record. The assertion
    // stops the test there, before the pointer is dereferenced.
    auto* message = std::get_if<std::shared_ptr<const TransactionRecord>>(&sent);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ((*message)->signature, signature);
    EXPECT_EQ((*message)->from, genesis_address);
    EXPECT_EQ((*message)->to, "fresh");
    EXPECT_EQ((*message)->amount, 1000u);
    EXPECT_EQ((*message)->block_time, receipt.block_time);
}

// One refused transfer per row. The name becomes the test's suffix, so it must be unique in the
// table and made of characters GoogleTest accepts. A fee of nullopt selects the base fee.
struct RefusedCase {
    const char* name;
    std::uint64_t funded;  // 0: the sender has no account
    std::uint64_t amount;
    std::optional<std::uint64_t> fee;
    const char* message;
};

class RefusedTransfer : public Ledger, public ::testing::WithParamInterface<RefusedCase> {};

// A refusal must leave no trace: no debit, no recipient account, no record, no count and no
// broadcast. The state is sampled before the attempt and compared afterwards.
TEST_P(RefusedTransfer, FailsWithExactTextAndChangesNothing) {
    const auto& c = GetParam();
    // Funding is skipped for 0 because an airdrop of 0 would still create the account, and these
    // rows need a sender that does not exist.
    if (c.funded > 0) state->airdrop("sender", c.funded);
    // Sampled after the airdrop, which itself raises the transaction counter by one.
    const std::uint64_t count_before = state->transaction_count.load();
    const std::size_t accounts_before = state->account_count();
    auto receiver = state->transaction_channel.subscribe();

    EXPECT_EQ(error_of(transfer("sender", "recipient", c.amount, c.fee)), c.message);

    EXPECT_EQ(state->get_balance("sender"), c.funded);
    EXPECT_FALSE(quiven::testing::has_account(*state, "recipient"));
    EXPECT_EQ(state->account_count(), accounts_before);
    EXPECT_EQ(state->transaction_record_count(), 0u);
    EXPECT_EQ(state->transaction_count.load(), count_before);
    EXPECT_TRUE(std::holds_alternative<BroadcastChannel<TransactionRecord>::Empty>(receiver.try_recv()));
}

// Need is amount plus fee, held at the 64-bit maximum. OneShort needs 5300 + 4750 = 10050 against
// 10000. In NeedHeldAtMax a wrapping sum would come to 4749, which the 1000000 balance could
// cover, so the transfer would pass; holding the sum at the maximum refuses it. NeedHeldAtMaxByFee
// reaches the limit through the fee: 10 + (max - 3) would wrap to 6. ExplicitFee shows that a
// given fee replaces the base fee, since the need is 100 and not 4850.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedTransfer,
    ::testing::Values(RefusedCase{"UnknownSenderZeroAmount", 0, 0, std::nullopt,
                                  "Insufficient balance: have 0 lamports, need 4750 lamports"},
                      RefusedCase{"UnknownSender", 0, 1000, std::nullopt,
                                  "Insufficient balance: have 0 lamports, need 5750 lamports"},
                      RefusedCase{"OneShort", 10000, 5300, std::nullopt,
                                  "Insufficient balance: have 10000 lamports, need 10050 lamports"},
                      RefusedCase{"NeedHeldAtMax", 1000000, u64_max, std::nullopt,
                                  "Insufficient balance: have 1000000 lamports, need 18446744073709551615 lamports"},
                      RefusedCase{"NeedHeldAtMaxByFee", 5, 10, u64_max - 3,
                                  "Insufficient balance: have 5 lamports, need 18446744073709551615 lamports"},
                      RefusedCase{"ExplicitFee", 99, 0, 100,
                                  "Insufficient balance: have 99 lamports, need 100 lamports"}),
    [](const auto& info) { return info.param.name; });

// The boundary case: 5250 + 4750 = 10000 equals the balance, so the check must accept equality and
// leave exactly 0.
TEST_F(Ledger, TransferOfExactlyTheBalanceLeavesZero) {
    state->airdrop("sender", 10000);
    auto outcome = transfer("sender", "recipient", 5250);
    ASSERT_TRUE(outcome.has_value()) << error_of(outcome);
    EXPECT_EQ(state->get_balance("sender"), 0u);
    EXPECT_EQ(state->get_balance("recipient"), 5250u);
}

// Debit and credit meet on one account, so the credit must build on the debited balance: 100000 -
// 44750 + 40000 = 95250. Working from two separate copies of the account would lose one of the
// changes. The count of 2 is genesis plus this account.
TEST_F(Ledger, SelfTransferLosesExactlyTheFee) {
    state->airdrop("self", 100000);
    auto outcome = transfer("self", "self", 40000);
    ASSERT_TRUE(outcome.has_value()) << error_of(outcome);
    EXPECT_EQ(state->get_balance("self"), 100000u - 4750u);
    EXPECT_EQ(state->account_count(), 2u);
}

// With amount and fee both 0 the need is 0, which a missing sender's balance of 0 covers. The
// transfer goes through, creating the recipient with 0 lamports but no account for the sender.
TEST_F(Ledger, UnknownSenderWithNothingToPayStillRecordsTheTransfer) {
    auto outcome = transfer("ghost", "recipient", 0, 0);
    ASSERT_TRUE(outcome.has_value()) << error_of(outcome);
    EXPECT_FALSE(quiven::testing::has_account(*state, "ghost"));
    auto recipient = account("recipient");
    ASSERT_TRUE(recipient);
    EXPECT_EQ(recipient->lamports, 0u);
    EXPECT_EQ(state->transaction_record_count(), 1u);
    EXPECT_EQ(state->transaction_count.load(), 1u);
}

// The recipient has room for 10 more lamports and is sent 500. The credit stops at the maximum
// instead of wrapping to 489, while the sender still pays the full 5250.
TEST_F(Ledger, CreditIsHeldAtTheLargestBalance) {
    state->airdrop("rich", u64_max - 10);
    state->airdrop("sender", 1000000);
    auto outcome = transfer("sender", "rich", 500);
    ASSERT_TRUE(outcome.has_value()) << error_of(outcome);
    EXPECT_EQ(state->get_balance("rich"), u64_max);
    EXPECT_EQ(state->get_balance("sender"), 1000000u - 500u - 4750u);

    // Airdrops follow the same ceiling: adding 1 to a full balance leaves it full instead of
    // wrapping to 0.
    state->airdrop("rich", 1);
    EXPECT_EQ(state->get_balance("rich"), u64_max);
}

// Amount plus fee passes the 64-bit range, so the need is held at the maximum, which equals the
// balance and is accepted. The sender ends at 0 and the recipient gets the whole amount, so here
// the fee takes nothing extra.
TEST_F(Ledger, SenderAtTheLargestBalanceCanPayTheLargestNeed) {
    state->airdrop("whale", u64_max);
    auto outcome = transfer("whale", "other", u64_max);
    ASSERT_TRUE(outcome.has_value()) << error_of(outcome);
    EXPECT_EQ(state->get_balance("whale"), 0u);
    EXPECT_EQ(state->get_balance("other"), u64_max);
}

// An airdrop raises the transaction counter but stores no record and broadcasts nothing, so its
// signature cannot be looked up afterwards. Two airdrops to one address add up, 300 + 200 = 500,
// and return different signatures.
TEST_F(Ledger, AirdropCreatesAddsCountsAndRecordsNothing) {
    auto receiver = state->transaction_channel.subscribe();
    const std::string first = state->airdrop("drop", 300);
    const std::string second = state->airdrop("drop", 200);
    EXPECT_NE(first, second);
    auto drop = account("drop");
    ASSERT_TRUE(drop);
    EXPECT_EQ(drop->lamports, 500u);
    EXPECT_EQ(drop->owner, "system");
    EXPECT_EQ(state->transaction_count.load(), 2u);
    EXPECT_EQ(state->transaction_record_count(), 0u);
    EXPECT_FALSE(state->read_transaction(first, [](const TransactionRecord&) {}));
    EXPECT_TRUE(std::holds_alternative<BroadcastChannel<TransactionRecord>::Empty>(receiver.try_recv()));
}

// The account is created even though nothing is credited, so an existing account with balance 0 is
// a valid state, distinct from an unknown address.
TEST_F(Ledger, AirdropOfZeroStillCreatesTheAccountAndCounts) {
    const std::string signature = state->airdrop("zero", 0);
    EXPECT_FALSE(signature.empty());
    EXPECT_TRUE(quiven::testing::has_account(*state, "zero"));
    EXPECT_EQ(state->get_balance("zero"), 0u);
    EXPECT_EQ(state->transaction_count.load(), 1u);
}

// Start and end balance of the authority that pays for a new token. Both fields are optional so
// that a missing account and an account with 0 lamports remain separate outcomes.
struct TokenChargeCase {
    const char* name;
    std::optional<std::uint64_t> funded;  // nullopt: the authority has no account
    std::optional<std::uint64_t> left;    // nullopt: still no account
};

class TokenCreationCharge : public Ledger, public ::testing::WithParamInterface<TokenChargeCase> {};

// The charge never blocks creation: the mint is made whether the authority can pay in full, in
// part or has no account. The initial supply is only a figure on the mint, as no token account
// receives it, and the transaction counter does not move.
TEST_P(TokenCreationCharge, TakesTheFeeHeldAtZeroAndCreatesNoAccount) {
    const auto& c = GetParam();
    if (c.funded) state->airdrop("authority", *c.funded);
    const std::uint64_t count_before = state->transaction_count.load();
    CreateTokenRequest request{"Token", "TKN", 6, 5000, "authority", "https://example.invalid/t.json", std::nullopt};
    TokenMint mint = state->create_token(request);

    EXPECT_EQ(mint.mint_authority, "authority");
    EXPECT_EQ(mint.name, "Token");
    EXPECT_EQ(mint.symbol, "TKN");
    EXPECT_EQ(mint.decimals, 6);
    EXPECT_EQ(mint.supply, 5000u);
    EXPECT_EQ(mint.uri, "https://example.invalid/t.json");
    EXPECT_FALSE(mint.freeze_authority);
    EXPECT_TRUE(mint.is_initialized);
    EXPECT_TRUE(state->read_mint(mint.mint, [](const TokenMint&) {}));
    EXPECT_EQ(state->token_account_count(), 0u);
    EXPECT_EQ(state->transaction_count.load(), count_before);

    auto authority = account("authority");
    if (c.left) {
        ASSERT_TRUE(authority);
        EXPECT_EQ(authority->lamports, *c.left);
    } else {
        EXPECT_FALSE(authority);
    }
}

// The charge is 1940000 lamports. From 2000000 that leaves 60000, from exactly 1940000 it leaves
// 0, and from 1000000 it takes what is there and stops at 0.
INSTANTIATE_TEST_SUITE_P(Cases, TokenCreationCharge,
                         ::testing::Values(TokenChargeCase{"BelowFee", 1000000, 0},
                                           TokenChargeCase{"ExactFee", 1940000, 0},
                                           TokenChargeCase{"AboveFee", 2000000, 60000},
                                           TokenChargeCase{"UnknownAuthority", std::nullopt, std::nullopt}),
                         [](const auto& info) { return info.param.name; });

// Mint addresses must not be derived from the request's contents alone; otherwise the second
// identical request would land on the first mint and the count would stay at 1.
TEST_F(Ledger, IdenticalTokenRequestsMakeTwoMints) {
    CreateTokenRequest request{"Same", "SAME", 9, 1, "nobody", std::nullopt, std::nullopt};
    const std::string a = state->create_token(request).mint;
    const std::string b = state->create_token(request).mint;
    EXPECT_NE(a, b);
    EXPECT_EQ(state->mint_count(), 2u);
}

// Many transfers from one account at once: the check and the debit are one step, so the
// account pays for exactly the transfers that succeed and never goes below zero.
TEST_F(Ledger, ConcurrentTransfersNeverSpendTheSameLamportsTwice) {
    constexpr std::uint64_t amount = 1000;
    constexpr std::uint64_t cost = amount + base_fee_lamports;
    constexpr int threads = 4, per_thread = 250, affordable = 300;
    // Funds 300 transfers of 5750 lamports, 1725000 in all, against 4 * 250 = 1000 attempts, so
    // the payer must run dry partway and later attempts must be refused.
    state->airdrop("payer", affordable * cost);

    std::atomic<int> succeeded{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        // The thread number is captured by value because the loop goes on changing it while the
        // threads run; the other captures outlive the threads, which are joined below.
        pool.emplace_back([&, t] {
            const std::string to = "payee-" + std::to_string(t);
            for (int i = 0; i < per_thread; ++i) {
                if (transfer("payer", to, amount).has_value()) ++succeeded;
            }
        });
    }
    for (auto& t : pool) t.join();

    EXPECT_EQ(succeeded.load(), affordable);
    EXPECT_EQ(state->get_balance("payer"), 0u);
    std::uint64_t received = 0;
    // A thread that won no transfer leaves its payee without an account, which reads as 0 and does
    // not disturb the sum.
    for (int t = 0; t < threads; ++t) received += state->get_balance("payee-" + std::to_string(t));
    EXPECT_EQ(received, affordable * amount);
    EXPECT_EQ(state->transaction_record_count(), static_cast<std::size_t>(affordable));
    // The extra 1 is the airdrop that funded the payer; refused attempts are not counted.
    EXPECT_EQ(state->transaction_count.load(), 1u + affordable);
}

// Several threads walk the same list of payers, each funded for exactly one transfer, and
// try one transfer from each. A failed try is cheaper than a successful one, so a thread
// that falls behind catches up and the threads keep meeting on the same payer: any gap
// between the balance check and the debit shows up as a payer that paid twice.
TEST_F(Ledger, ThreadsRacingOverPayersFundedForOneTransferSucceedOncePerPayer) {
    constexpr std::uint64_t amount = 100;
    constexpr std::uint64_t cost = amount + base_fee_lamports;
    constexpr int threads = 4, payers = 5000;
    std::vector<std::string> names;
    for (int i = 0; i < payers; ++i) {
        names.push_back("payer-" + std::to_string(i));
        // Each payer gets 100 + 4750 = 4850 lamports, so a first transfer empties the account and
        // a second must be refused.
        state->airdrop(names.back(), cost);
    }
    std::atomic<int> succeeded{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            for (const auto& name : names) {
                if (transfer(name, "payee", amount).has_value()) ++succeeded;
            }
        });
    }
    for (auto& t : pool) t.join();
    // Out of 4 * 5000 = 20000 attempts exactly one per payer may succeed, which also fixes the
    // shared payee's balance at 500000.
    EXPECT_EQ(succeeded.load(), payers);
    EXPECT_EQ(state->get_balance("payee"), payers * amount);
}

// A transfer back and forth between two accounts on several threads must not deadlock,
// whether the two keys share a shard or not, and must conserve the lamports.
TEST_F(Ledger, CrossTransfersBetweenTwoAccountsConserveLamports) {
    state->airdrop("left", 10000000);
    state->airdrop("right", 10000000);
    std::vector<std::thread> pool;
    for (int t = 0; t < 4; ++t) {
        pool.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                // Even threads send left to right and odd threads the other way, so both lock
                // orders are requested at once. The fee is 0, as otherwise each transfer would
                // take lamports out of the pair.
                if (t % 2 == 0)
                    transfer("left", "right", 7, 0);
                else
                    transfer("right", "left", 7, 0);
            }
        });
    }
    for (auto& t : pool) t.join();
    EXPECT_EQ(state->get_balance("left") + state->get_balance("right"), 20000000u);
    // Two threads each way make 1000 transfers of 7 in both directions, which cancel out. Neither
    // side can fall by more than 7000 from 10000000, so no transfer is refused and the final
    // balance is exact.
    EXPECT_EQ(state->get_balance("left"), 10000000u);
}
